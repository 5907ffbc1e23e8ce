// Requests to system management mode through the communication region.
#include "interfaces/setup_smm_requests.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/smm_region.h"
#include "setup/configurator.h"

namespace {

// Descriptors past this many are not looked at (a hostile table cannot make the walk long).
constexpr UINT32 kRegionWalkLimit = 64;

// The table is looked up afresh for each take and release; only its address lookup and walk limit
// are set here.
SmmRegionTable RegionTable() {
  return SmmRegionTable(
      static_cast<SMM_COMMUNICATION_REGION_TABLE *>(FindConfigurationTable(gSmmCommunicationRegionTableGuid)),
      kRegionWalkLimit);
}

EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication() {
  // Kept once found; a failed search is repeated at the next request.
  if (gConfigurator.SmmCommunication == nullptr)
    gConfigurator.SmmCommunication =
        LocateProtocolInterface<EFI_SMM_COMMUNICATION_PROTOCOL>(gEfiSmmCommunicationProtocolGuid);
  return gConfigurator.SmmCommunication;
}

}  // namespace

VOID *SmmTakeRegionBuffer(UINTN Size, UINT32 *Region) {
  // Sizes above 32 bits are refused, as is a null Region, since without the index the buffer could
  // not be given back.
  if (Region == nullptr || Size == 0 || Size > 0xFFFFFFFFu) return nullptr;
  SmmRegionTable Table = RegionTable();
  EFI_MEMORY_DESCRIPTOR Before;
  const UINT32 I = TakeSmmRegion(Table, Size, &Before);
  // Index 0 stands for "nothing taken", so SmmReleaseRegionBuffer refuses it as well.
  if (I == 0) return nullptr;
  *Region = I;
  VOID *Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Before.PhysicalStart));
  // FactoryDataRequest relies on this zeroing for the NUL of its text.
  ZeroMem(Buffer, Size);
  return Buffer;
}

// Gives back only the descriptor this driver took: one reserved or taken by someone else stays.
VOID SmmReleaseRegionBuffer(UINT32 Region) {
  SmmRegionTable Table = RegionTable();
  if (Region == 0 || Region >= Table.Count()) return;
  EFI_MEMORY_DESCRIPTOR D = Table.Read(Region);
  // Only the type changes; address and size are written back as read.
  D.Type = EfiConventionalMemory;
  Table.Write(Region, D);
}

EFI_STATUS SmmRequest(const EFI_GUID &Request, VOID *Payload, UINTN PayloadSize) {
  if (Payload == nullptr && PayloadSize != 0) return EFI_INVALID_PARAMETER;
  // Leaves room for the header, so the sum below neither wraps nor exceeds what
  // SmmTakeRegionBuffer accepts.
  if (PayloadSize > 0xFFFFFFFFu - SMM_COMMUNICATE_HEADER_SIZE) return EFI_BAD_BUFFER_SIZE;
  const UINTN Size = SMM_COMMUNICATE_HEADER_SIZE + PayloadSize;
  UINT32 Region = 0;
  UINT8 *Buffer = static_cast<UINT8 *>(SmmTakeRegionBuffer(Size, &Region));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Buffer, &Request, sizeof(EFI_GUID));
  WriteUnaligned64(Buffer + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength), PayloadSize);
  if (PayloadSize != 0) CopyMem(Buffer + SMM_COMMUNICATE_HEADER_SIZE, Payload, PayloadSize);
  // The answer when the communication protocol is absent; the region is still released below.
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (EFI_SMM_COMMUNICATION_PROTOCOL *Smm = SmmCommunication()) {
    UINTN CommSize = Size;
    Status = Smm->Communicate(Smm, Buffer, &CommSize);
    // Payload is both input and output: it is overwritten with the region's content even when
    // Communicate returns an error.
    if (PayloadSize != 0) CopyMem(Payload, Buffer + SMM_COMMUNICATE_HEADER_SIZE, PayloadSize);
  }
  SmmReleaseRegionBuffer(Region);
  return Status;
}

EFI_STATUS FactoryDataRequest(UINT8 Function, const CHAR16 *Text, UINTN TextBytes) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  // The text goes with its NUL, whatever the buffer held.
  const UINTN Bytes = (TextBytes & ~static_cast<UINTN>(1)) + sizeof(CHAR16);
  // The text's region stays taken while SmmRequest takes another for the message, so two free
  // regions are needed at once.
  UINT32 TextRegion = 0;
  UINT8 *Copy = static_cast<UINT8 *>(SmmTakeRegionBuffer(Bytes, &TextRegion));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // An odd byte count is rounded down: TextBytes 7 copies 6 bytes into a buffer of 8.
  CopyMem(Copy, Text, Bytes - sizeof(CHAR16));  // the last two bytes stay zero
  // Status is preset to an error, so a request nobody answers does not read as success.
  FACTORY_DATA_REQUEST Request = {Function, reinterpret_cast<UINTN>(Copy), EFI_INVALID_PARAMETER};
  const EFI_STATUS Status = SmmRequest(gFactoryDataSmmRequestGuid, &Request, sizeof Request);
  SmmReleaseRegionBuffer(TextRegion);
  // A transport error comes first; otherwise the handler's own status is returned.
  return EFI_ERROR(Status) ? Status : static_cast<EFI_STATUS>(Request.Status);
}
