// The SMM communication region table (a configuration table another component publishes): a
// bounded view of its descriptors, and taking one conventional region for a message.
//
//   SmmRegionTable Table(static_cast<SMM_COMMUNICATION_REGION_TABLE *>(
//                            FindConfigurationTable(gSmmCommunicationRegionTableGuid)),
//                        /* WalkLimit */ 64);
//   EFI_MEMORY_DESCRIPTOR Before;
//   const UINT32 Region = TakeSmmRegion(Table, Bytes, &Before);   // 0: none free
//   ... use Before.PhysicalStart, then give back only what was taken:
//   Table.Write(Region, Before);
#pragma once

#include "platform/uefi_smm.h"

// Descriptors larger than this make the table unusable.
inline constexpr UINT32 SMM_REGION_DESCRIPTOR_SIZE_MAX = 4096;

// The descriptors are read and written through copies: the table belongs to another component and
// its descriptor size need not keep them aligned. Count() is 0 for an absent or unusable table
// (descriptor size outside sizeof(EFI_MEMORY_DESCRIPTOR)..SMM_REGION_DESCRIPTOR_SIZE_MAX), and at
// most WalkLimit descriptors are looked at.
class SmmRegionTable {
 public:
  SmmRegionTable(SMM_COMMUNICATION_REGION_TABLE *Table, UINT32 WalkLimit);
  UINT32 Count() const { return Count_; }
  EFI_MEMORY_DESCRIPTOR Read(UINT32 Index) const;
  VOID Write(UINT32 Index, const EFI_MEMORY_DESCRIPTOR &D);

 private:
  UINT8 *At(UINT32 Index) const;
  SMM_COMMUNICATION_REGION_TABLE *Table_;
  UINT32 Count_ = 0;
};

// Index of the first conventional region from index 1 on that holds Need bytes, marked reserved
// with the size in its attribute; 0 when none does (index 0 is never handed out). *Before receives
// the descriptor as it was, so that the caller can give back exactly what it took.
UINT32 TakeSmmRegion(SmmRegionTable &Table, UINTN Need, EFI_MEMORY_DESCRIPTOR *Before);
