// Boot services of the emulated platform: pool, pages and the memory map.
#include <sys/mman.h>

#include <algorithm>

#include "emulator/boot_services_common.h"

namespace emu {

// ============================================================================================
// Memory
// ============================================================================================

static EFI_STATUS EFIAPI EmuAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  // Arguments are judged before the failure checks below, so a bad call gets EFI_INVALID_PARAMETER
  // without consulting them.
  if (Buffer == nullptr || !ValidPoolType(PoolType)) {
    S = EFI_INVALID_PARAMETER;
  } else if (B->M_.InjectedAllocationFailure("AllocatePool") || Size > (UINTN(1) << 32) ||
             B->M_.ShouldFailAllocation()) {
    S = EFI_OUT_OF_RESOURCES;
  } else {
    // An empty request still takes one byte, so the caller gets a real address that can serve as a
    // key in Pool.
    void *P = std::malloc(Size == 0 ? 1 : Size);
    if (P == nullptr) {
      S = EFI_OUT_OF_RESOURCES;
    } else {
      // The block is filled with a fixed pattern, so a caller that reads it before writing sees
      // that pattern and not leftovers of the host heap.
      std::memset(P, kFreshPoolByte, Size == 0 ? 1 : Size);
      // The requested size is kept, 0 included. EmuFreePool finds the block by address and applies
      // the same one-byte minimum.
      B->Pool[P] = Size;
      *Buffer = P;
    }
  }
  TRACE("AllocatePool(%llu) = %s", static_cast<unsigned long long>(Size), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuFreePool(VOID *Buffer) {
  BOOT_OR_RETURN(B);
  // Only addresses recorded by EmuAllocatePool reach free. A null, foreign or already freed
  // pointer is recorded as a fault and leaves the heap untouched.
  auto It = B->Pool.find(Buffer);
  if (It == B->Pool.end()) {
    B->M_.RecordFault(Buffer == nullptr ? "FreePool(NULL)" : "FreePool of a pointer that is not a live pool block");
    TRACE("FreePool(?) = %s", StatusText(EFI_INVALID_PARAMETER).c_str());
    return EFI_INVALID_PARAMETER;
  }
  // Copied out because the trace still needs it after the entry is erased.
  size_t Size = It->second;
  B->M_.NoteFreedBlock(Buffer, Size);
  std::memset(Buffer, kFreedPoolByte, Size == 0 ? 1 : Size);
  std::free(Buffer);
  B->Pool.erase(It);
  TRACE("FreePool(%llu) = Success", static_cast<unsigned long long>(Size));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidPoolType(MemoryType)) {
    S = EFI_INVALID_PARAMETER;
  } else if (B->M_.InjectedAllocationFailure("AllocatePages") || Pages == 0 || Pages > (UINTN(1) << 20)) {
    S = EFI_OUT_OF_RESOURCES;
  } else {
    // Pages is between 1 and 1 << 20 here, so the product stays bounded.
    size_t Bytes = Pages * kPageSize;
    void *P = MAP_FAILED;
    if (Type == AllocateAddress) {
      if (*Memory % kPageSize != 0) {
        S = EFI_NOT_FOUND;
      } else {
        // MAP_FIXED_NOREPLACE asks for exactly this address but fails if something is mapped
        // there, where MAP_FIXED would silently replace that mapping.
        P = mmap(reinterpret_cast<void *>(*Memory), Bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Kernels that don't know the flag take the address as a hint and may map elsewhere. Such
        // a mapping is undone and counts as not found.
        if (P != MAP_FAILED && reinterpret_cast<uint64_t>(P) != *Memory) {
          munmap(P, Bytes);
          P = MAP_FAILED;
        }
        if (P == MAP_FAILED) S = EFI_NOT_FOUND;
      }
    } else {
      int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
      // A plain mmap tends to return high addresses, so a limit below 4 GiB needs MAP_32BIT to
      // have a chance of being met.
      if (Type == AllocateMaxAddress && *Memory < 0xFFFFFFFFull) Flags |= MAP_32BIT;
      P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
      // The last byte counts, not the end. Two 4096-byte pages at 0x10000 end at 0x11FFF, which
      // meets a limit of 0x11FFF but not one of 0x11000.
      if (P != MAP_FAILED && Type == AllocateMaxAddress && reinterpret_cast<uint64_t>(P) + Bytes - 1 > *Memory) {
        munmap(P, Bytes);
        P = MAP_FAILED;
      }
      if (P == MAP_FAILED) S = EFI_OUT_OF_RESOURCES;
    }
    if (S == EFI_SUCCESS) {
      *Memory = reinterpret_cast<uint64_t>(P);
      B->Pages[*Memory] = Pages;
      // The set of descriptors has changed, so a key handed out by EmuGetMemoryMap before this no
      // longer equals the current one.
      ++B->MapKey;
    }
  }
  TRACE("AllocatePages(%llu) = %s", static_cast<unsigned long long>(Pages), StatusText(S).c_str());
  return S;
}

static EFI_STATUS EFIAPI EmuFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  BOOT_OR_RETURN(B);
  EFI_STATUS S = EFI_SUCCESS;
  auto It = B->Pages.find(Memory);
  // Only a whole allocation can be freed: the start address and the page count must both match.
  // Freeing 2 pages of a 4-page block fails and is recorded as a fault.
  if (It == B->Pages.end() || It->second != Pages) {
    S = EFI_NOT_FOUND;
    B->M_.RecordFault("FreePages of memory that AllocatePages did not return");
  } else {
    B->M_.NoteFreedBlock(reinterpret_cast<void *>(Memory), Pages * kPageSize);
    munmap(reinterpret_cast<void *>(Memory), Pages * kPageSize);
    B->Pages.erase(It);
    ++B->MapKey;
  }
  TRACE("FreePages(%llu) = %s", static_cast<unsigned long long>(Pages), StatusText(S).c_str());
  return S;
}

// A small map: the page allocations of this boot and one block of conventional memory.
static EFI_STATUS EFIAPI EmuGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                         UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  BOOT_OR_RETURN(B);
  constexpr UINTN kDescSize = 48;  // larger than the structure, as on real firmware
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  // One descriptor for each live page allocation plus the fixed block: 3 allocations need (3 + 1)
  // * 48 = 192 bytes.
  UINTN Needed = (B->Pages.size() + 1) * kDescSize;
  if (DescriptorSize) *DescriptorSize = kDescSize;
  if (DescriptorVersion) *DescriptorVersion = 1;
  // Tested before the null checks, so a first call with size 0 and no buffer learns the size it
  // needs.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  uint8_t *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  // Put copies only sizeof D bytes into each 48-byte slot, so the tail of each slot is cleared
  // here.
  std::memset(Out, 0, Needed);
  auto Put = [&](uint32_t Type, uint64_t Start, uint64_t Pages) {
    EFI_MEMORY_DESCRIPTOR D = {};
    D.Type = Type;
    D.PhysicalStart = Start;
    D.NumberOfPages = Pages;
    D.Attribute = 0xF;  // UC WC WT WB
    std::memcpy(Out, &D, sizeof D);
    Out += kDescSize;
  };
  // The block is constant: 0x4000 pages of 4 KiB are 64 MiB, from 0x100000 up to 0x4100000. Page
  // allocations do not shrink it.
  Put(EfiConventionalMemory, 0x100000, 0x4000);
  for (auto &[Addr, Count] : B->Pages) Put(EfiBootServicesData, Addr, Count);
  *MemoryMapSize = Needed;
  *MapKey = B->MapKey;
  return EFI_SUCCESS;
}

void FillMemoryServices(EFI_BOOT_SERVICES *T) {
  T->AllocatePages = EmuAllocatePages;
  T->FreePages = EmuFreePages;
  T->GetMemoryMap = EmuGetMemoryMap;
  T->AllocatePool = EmuAllocatePool;
  T->FreePool = EmuFreePool;
}

}  // namespace emu
