// POST_AUTHENTICATION_PROTOCOL and POST_AUTHENTICATION2_PROTOCOL: Gatekeeper's service to the
// platform. Platform components call an operation when a password screen is due; Gatekeeper never
// prompts on its own. Both tables carry the same functions in the same slots; the second adds
// AuthenticateWithVerifier, so that old callers keep working. No interface pointer, no data members.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gPostAuthenticationProtocolGuid = {
    0xA930F125, 0xC24E, 0x4E80, {0xAB, 0x2A, 0x10, 0x9C, 0x7F, 0x9C, 0x19, 0x53}};
inline constexpr EFI_GUID gPostAuthentication2ProtocolGuid = {
    0x356F0B71, 0xD78E, 0x4196, {0x8C, 0xCF, 0xD1, 0x07, 0xD0, 0xD1, 0x51, 0xBC}};

// The caller's check of a typed password (operation 7): Password is NUL-terminated, PasswordBytes
// its length in bytes without the NUL. TRUE accepts it.
typedef BOOLEAN(EFIAPI *PASSWORD_VERIFY_CALLBACK)(VOID *Context, CHAR16 *Password, UINTN PasswordBytes,
                                                  BOOLEAN AdminOnly);

#define ZQ_POST_AUTHENTICATION_OPERATIONS                                                     \
  EFI_STATUS(EFIAPI *AuthenticateAdmin)();                                                    \
  EFI_STATUS(EFIAPI *AuthenticateAdminCancelable)();                                          \
  EFI_STATUS(EFIAPI *AuthenticateUser)();                                                     \
  EFI_STATUS(EFIAPI *ProcessPendingPowerOnPassword)();                                        \
  BOOLEAN(EFIAPI *IsAdminAuthorized)();                                                       \
  EFI_STATUS(EFIAPI *AuthenticateAdminVerifyOnly)();                                          \
  /* On success copies min(*BufferSize, bytes) of the typed password and sets *BufferSize to \
     its length in bytes. */                                                                  \
  EFI_STATUS(EFIAPI *AuthenticateAdminReturnPassword)(VOID *Buffer, UINT16 *BufferSize);

struct POST_AUTHENTICATION_PROTOCOL {
  ZQ_POST_AUTHENTICATION_OPERATIONS
};

struct POST_AUTHENTICATION2_PROTOCOL {
  ZQ_POST_AUTHENTICATION_OPERATIONS
  // Slot 7. The caller-verified prompt.
  EFI_STATUS(EFIAPI *AuthenticateWithVerifier)(BOOLEAN AdminOnly, PASSWORD_VERIFY_CALLBACK Verify, VOID *Context);
};
#undef ZQ_POST_AUTHENTICATION_OPERATIONS

static_assert(sizeof(POST_AUTHENTICATION_PROTOCOL) == 7 * 8);
static_assert(offsetof(POST_AUTHENTICATION_PROTOCOL, AuthenticateAdmin) == 0 * 8);
static_assert(offsetof(POST_AUTHENTICATION_PROTOCOL, IsAdminAuthorized) == 4 * 8);
static_assert(offsetof(POST_AUTHENTICATION_PROTOCOL, AuthenticateAdminReturnPassword) == 6 * 8);
static_assert(sizeof(POST_AUTHENTICATION2_PROTOCOL) == 8 * 8);
static_assert(offsetof(POST_AUTHENTICATION2_PROTOCOL, AuthenticateWithVerifier) == 7 * 8);
