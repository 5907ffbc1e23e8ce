// Bounded access to the SMM communication region table.
#include "platform/smm_region.h"

#include "platform/memory.h"

SmmRegionTable::SmmRegionTable(SMM_COMMUNICATION_REGION_TABLE *Table, UINT32 WalkLimit) : Table_(Table) {
  if (Table_ == nullptr) return;
  // Returning here leaves Count_ at 0, so loops bounded by Count() never step through the table
  // with an unusable descriptor size.
  if (Table_->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || Table_->DescriptorSize > SMM_REGION_DESCRIPTOR_SIZE_MAX)
    return;
  Count_ = Table_->NumberOfEntries < WalkLimit ? Table_->NumberOfEntries : WalkLimit;
}

EFI_MEMORY_DESCRIPTOR SmmRegionTable::Read(UINT32 Index) const {
  EFI_MEMORY_DESCRIPTOR D;
  CopyMem(&D, At(Index), sizeof D);
  return D;
}

VOID SmmRegionTable::Write(UINT32 Index, const EFI_MEMORY_DESCRIPTOR &D) { CopyMem(At(Index), &D, sizeof D); }

// The step is the table's own DescriptorSize, not sizeof: with 48, index 2 lies 96 bytes past the
// header. Index is not checked here, so callers keep it below Count().
UINT8 *SmmRegionTable::At(UINT32 Index) const {
  return reinterpret_cast<UINT8 *>(Table_) + sizeof(SMM_COMMUNICATION_REGION_TABLE) +
         static_cast<UINTN>(Index) * Table_->DescriptorSize;
}

UINT32 TakeSmmRegion(SmmRegionTable &Table, UINTN Need, EFI_MEMORY_DESCRIPTOR *Before) {
  // Whole pages for Need bytes, rounded up without overflowing for a size near the top of the range.
  const UINT64 Bytes = static_cast<UINT64>(Need);
  const UINT64 Pages = Bytes / SMM_REGION_PAGE_SIZE + (Bytes % SMM_REGION_PAGE_SIZE != 0 ? 1 : 0);
  for (UINT32 i = 1; i < Table.Count(); ++i) {
    EFI_MEMORY_DESCRIPTOR D = Table.Read(i);
    if (D.Type != EfiConventionalMemory || D.NumberOfPages < Pages || D.PhysicalStart == 0) continue;
    *Before = D;
    D.Type = EfiReservedMemoryType;
    // The size goes into the upper 32 bits and bit 0 is set: 0x1200 bytes give 0x0000120000000001.
    // Start and page count stay, so the whole region is taken even when fewer pages would do.
    D.Attribute = (static_cast<UINT64>(Need) << 32) | 1;
    Table.Write(i, D);
    return i;
  }
  return 0;
}
