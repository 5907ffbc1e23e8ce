// A stand-in for the disk-0 map handler in system management mode: it records every message it is
// given (kind, record size, record bytes, the status field it found) and answers a configurable
// status in the message's status field.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// can serve inside a VM harness. It is reached through an SMM communication stand-in that
// dispatches by HeaderGuid (emulator/smm.h on the host):
//
//   Disk0MapHandler Handler;
//   Handler.SetAnswer(EFI_SUCCESS);
//   Smm.RegisterHandler(gDisk0MapHandlerGuid, Disk0MapHandler::Dispatch, &Handler);
//   ... driver code sends its maps ...
//   ASSERT_EQ(Handler.MessageCount(), 1u);
//   EXPECT_EQ(Handler.Message(0).Kind, 0u);
#pragma once

#include <stddef.h>

#include "interfaces/disk0_map_smm.h"

// How an SMM communication stand-in calls a handler: the whole communication buffer (header
// included) and the bytes it holds.
typedef EFI_STATUS(EFIAPI *SMM_STAND_IN_HANDLER)(VOID *Context, VOID *CommBuffer, UINTN *CommSize);

class Disk0MapHandler {
 public:
  static constexpr UINTN kMaxMessages = 16;         // later messages are answered and only counted
  static constexpr UINTN kMaxRecordBytes = 16384;   // record bytes kept per message

  struct Seen {
    EFI_GUID HeaderGuid;
    UINT64 MessageLength;
    UINT32 Kind;
    UINT32 Reserved;
    UINT64 StatusSeen;      // the status field as it arrived
    UINT64 RecordSize;      // as the message gives it
    UINTN CommSize;         // bytes of the buffer
    BOOLEAN Malformed;      // too short for the message, or a record that runs past the buffer
    BOOLEAN RecordCut;      // the record was longer than kMaxRecordBytes
    UINTN RecordBytesKept;
    UINT8 Record[kMaxRecordBytes];
  };

  Disk0MapHandler() { Reset(); }
  Disk0MapHandler(const Disk0MapHandler &) = delete;
  Disk0MapHandler &operator=(const Disk0MapHandler &) = delete;

  // Forgets the messages; the answer goes back to EFI_SUCCESS.
  VOID Reset();
  // The status written into every following message (a malformed one gets EFI_BAD_BUFFER_SIZE).
  VOID SetAnswer(EFI_STATUS Status) { Answer_ = Status; }
  EFI_STATUS Answer() const { return Answer_; }

  // The SMM side: reads the message in CommBuffer (CommSize bytes), records it, writes the answer.
  // Returns EFI_SUCCESS when the message was handled, EFI_INVALID_PARAMETER for a null buffer.
  EFI_STATUS Handle(VOID *CommBuffer, UINTN CommSize);
  static EFI_STATUS EFIAPI Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize);

  UINTN MessageCount() const { return Count_; }  // every message, kept or not
  UINTN KeptCount() const { return Count_ < kMaxMessages ? Count_ : kMaxMessages; }
  const Seen &Message(UINTN Index) const { return Seen_[Index < kMaxMessages ? Index : kMaxMessages - 1]; }

 private:
  Seen Seen_[kMaxMessages];
  UINTN Count_ = 0;
  EFI_STATUS Answer_ = EFI_SUCCESS;
};
