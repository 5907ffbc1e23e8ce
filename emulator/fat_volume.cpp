// Reader of FAT volume images (see fat_volume.h).
#include "emulator/fat_volume.h"

#include <cstring>

namespace emu {
namespace {

constexpr size_t kEntrySize = 32;
constexpr int kMaxDepth = 32;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLowerCaseBase = 0x08;
constexpr uint8_t kLowerCaseExtension = 0x10;

// The result is 32 bits wide so that Le32 can shift the upper half left by 16 without overflowing
// a signed int.
uint32_t Le16(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8; }
uint32_t Le32(const uint8_t *P) { return Le16(P) | Le16(P + 2) << 16; }

bool IsPowerOfTwo(uint32_t V) { return V != 0 && (V & (V - 1)) == 0; }

// One UCS-2 character as UTF-8 (the emulator's paths are narrow strings).
void AppendUtf8(char16_t C, std::string *S) {
  // The high bits go first, then six bits per continuation byte. U+00E9 gives C3 A9 and U+20AC
  // gives E2 82 AC. A surrogate is encoded alone, as three bytes.
  if (C < 0x80) {
    S->push_back(static_cast<char>(C));
  } else if (C < 0x800) {
    S->push_back(static_cast<char>(0xC0 | (C >> 6)));
    S->push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else {
    S->push_back(static_cast<char>(0xE0 | (C >> 12)));
    S->push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
    S->push_back(static_cast<char>(0x80 | (C & 0x3F)));
  }
}

// The checksum of an 11-byte short name that every long-name entry of it carries.
uint8_t ShortNameChecksum(const uint8_t *Name) {
  uint8_t Sum = 0;
  // Rotates the sum right by one bit, then adds the next byte, with the cast dropping the carry: a
  // sum of 0x01 followed by 0x41 gives 0x80 + 0 + 0x41 = 0xC1.
  for (int i = 0; i < 11; ++i) Sum = static_cast<uint8_t>(((Sum & 1) << 7) + (Sum >> 1) + Name[i]);
  return Sum;
}

// Short-name fields are padded with spaces on the right, so only trailing spaces go and inner ones
// stay. Lowering touches ASCII letters only.
std::string Trimmed(const uint8_t *P, size_t N, bool Lower) {
  std::string S(reinterpret_cast<const char *>(P), N);
  while (!S.empty() && S.back() == ' ') S.pop_back();
  if (Lower)
    for (char &C : S)
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// Base and extension have separate lower-case flags in byte 12: README and TXT with both flags set
// become "readme.txt", and with only the base flag "readme.TXT". A blank extension leaves no dot.
std::string ShortName(const uint8_t *E) {
  std::string Base = Trimmed(E, 8, (E[12] & kLowerCaseBase) != 0);
  if (!Base.empty() && Base[0] == '\x05') Base[0] = '\xE5';  // a first byte of 0xE5 is stored as 0x05
  const std::string Extension = Trimmed(E + 8, 3, (E[12] & kLowerCaseExtension) != 0);
  return Extension.empty() ? Base : Base + "." + Extension;
}

// The long name being gathered from the entries before a short entry (stored last part first).
class LongName {
 public:
  // Checksum_ and Expected_ may keep old values, since Valid_ guards them and the next starting
  // entry sets both.
  void Reset() { Parts_.clear(), Valid_ = false; }
  void Add(const uint8_t *E) {
    const uint8_t Sequence = E[0] & 0x1F;
    // Bit 0x40 marks the entry stored first, which holds the end of the name, so its sequence
    // number is also the number of parts. A 20-character name is stored as 0x42 (7 characters),
    // then 0x01 (13 characters), and Expected_ goes 2, 1, 0.
    if ((E[0] & 0x40) != 0) {
      Parts_.assign(Sequence, std::u16string());
      Checksum_ = E[13];
      Valid_ = Sequence != 0;
      Expected_ = Sequence;
    }
    // A gap, a repeat or a foreign checksum spoils the name until another starting entry arrives.
    // Rejecting sequence 0 also keeps the index below from wrapping.
    if (!Valid_ || Sequence != Expected_ || Sequence == 0 || E[13] != Checksum_) {
      Valid_ = false;
      return;
    }
    std::u16string &Part = Parts_[Sequence - 1];
    static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int Offset : kOffsets) {
      const char16_t C = static_cast<char16_t>(Le16(E + Offset));
      // A zero ends a name that does not fill its last part, and 0xFFFF pads the rest.
      if (C == 0 || C == 0xFFFF) break;
      Part.push_back(C);
    }
    --Expected_;
  }
  // The gathered name when it is complete and belongs to this short entry, else empty.
  std::string For(const uint8_t *ShortEntry) const {
    // Expected_ reaches 0 only after part 1 was accepted, so a name with missing parts falls back
    // to the short one.
    if (!Valid_ || Expected_ != 0 || ShortNameChecksum(ShortEntry) != Checksum_) return {};
    std::string S;
    for (const std::u16string &Part : Parts_)
      for (char16_t C : Part) AppendUtf8(C, &S);
    return S;
  }

 private:
  std::vector<std::u16string> Parts_;
  uint8_t Checksum_ = 0;
  uint8_t Expected_ = 0;
  bool Valid_ = false;
};

class Reader {
 public:
  // Holds a reference, so the image must outlive the reader.
  explicit Reader(const std::vector<uint8_t> &V) : V_(V) {}

  bool Read(FileSystemDesc *Out, std::string *Why) {
    // The geometry has to be read first: it sets the FAT width and the offsets that the later
    // steps index the image with. On FAT32 the root directory is an ordinary cluster chain,
    // otherwise a fixed region before the data.
    bool Ok = ReadGeometry();
    std::vector<uint8_t> Root;
    if (Ok) Ok = Bits_ == 32 ? ChainBytes(RootCluster_, 0, &Root) : RootRegion(&Root);
    if (Ok) Ok = Directory(Root, "", 0, Out);
    if (!Ok) *Why = Why_;
    return Ok;
  }

 private:
  bool Fail(const std::string &W) {
    if (Why_.empty()) Why_ = W;
    return false;
  }

  bool ReadGeometry() {
    if (V_.size() < 512) return Fail("shorter than a boot sector");
    const uint8_t *B = V_.data();
    if (B[510] != 0x55 || B[511] != 0xAA) return Fail("no boot sector signature 55 AA");
    BytesPerSector_ = Le16(B + 0x0B);
    SectorsPerCluster_ = B[0x0D];
    const uint32_t Reserved = Le16(B + 0x0E), Fats = B[0x10], RootEntries = Le16(B + 0x11);
    const uint32_t Total = Le16(B + 0x13) != 0 ? Le16(B + 0x13) : Le32(B + 0x20);
    FatSectors_ = Le16(B + 0x16) != 0 ? Le16(B + 0x16) : Le32(B + 0x24);
    if (BytesPerSector_ < 512 || BytesPerSector_ > 4096 || !IsPowerOfTwo(BytesPerSector_))
      return Fail("bytes per sector " + std::to_string(BytesPerSector_));
    if (!IsPowerOfTwo(SectorsPerCluster_)) return Fail("sectors per cluster " + std::to_string(SectorsPerCluster_));
    if (Reserved == 0 || Fats == 0 || FatSectors_ == 0) return Fail("no reserved sector, FAT or FAT size");
    // Computed in 64 bits so that a huge sector count cannot wrap. Together with the FirstData
    // check below, this keeps the FATs, the root region and every data cluster inside the image,
    // and the later reads rely on it without checking again.
    if (uint64_t(Total) * BytesPerSector_ > V_.size())
      return Fail("the volume (" + std::to_string(Total) + " sectors) is larger than its partition");
    FatOffset_ = uint64_t(Reserved) * BytesPerSector_;
    RootOffset_ = FatOffset_ + uint64_t(Fats) * FatSectors_ * BytesPerSector_;
    RootSize_ = uint64_t(RootEntries) * kEntrySize;
    const uint64_t RootSectors = (RootSize_ + BytesPerSector_ - 1) / BytesPerSector_;
    const uint64_t FirstData = uint64_t(Reserved) + uint64_t(Fats) * FatSectors_ + RootSectors;
    if (FirstData >= Total) return Fail("no data region after the FATs and the root directory");
    DataOffset_ = FirstData * BytesPerSector_;
    // The cluster count alone decides the FAT width. With 2880 sectors of 512 bytes, 1 reserved, 2
    // FATs of 9 and 224 root entries (14 sectors), data starts at sector 33; at one sector per
    // cluster that leaves 2847 clusters, hence FAT12. A partial cluster at the end is not counted.
    ClusterCount_ = static_cast<uint32_t>((Total - FirstData) / SectorsPerCluster_);
    Bits_ = ClusterCount_ < 4085 ? 12 : ClusterCount_ < 65525 ? 16 : 32;
    if ((Bits_ == 32) != (RootEntries == 0)) return Fail("root directory size does not fit the FAT type");
    if (Bits_ == 32) RootCluster_ = Le32(B + 0x2C);
    // Every cluster's FAT entry must lie inside one FAT.
    if ((uint64_t(ClusterCount_ + 2) * Bits_ + 7) / 8 > uint64_t(FatSectors_) * BytesPerSector_)
      return Fail("the FAT is too small for the clusters");
    return true;
  }

  bool RootRegion(std::vector<uint8_t> *Root) {
    Root->assign(V_.begin() + RootOffset_, V_.begin() + RootOffset_ + RootSize_);
    return true;
  }

  uint32_t ClusterBytes() const { return BytesPerSector_ * SectorsPerCluster_; }
  // Numbering starts at 2, so cluster 2 lies at DataOffset_ and the last valid number is
  // ClusterCount_ + 1.
  bool IsDataCluster(uint32_t C) const { return C >= 2 && C < ClusterCount_ + 2; }
  uint32_t EndOfChain() const { return Bits_ == 12 ? 0xFF8 : Bits_ == 16 ? 0xFFF8 : 0x0FFFFFF8; }

  uint32_t NextCluster(uint32_t C) const {
    const uint8_t *Fat = V_.data() + FatOffset_;
    if (Bits_ == 12) {
      // Two 12-bit entries share three bytes: cluster 2 takes the low 12 bits of the pair at byte
      // 3, cluster 3 the high 12 bits of the pair at byte 4.
      const uint32_t Pair = Le16(Fat + C + C / 2);
      return (C & 1) != 0 ? Pair >> 4 : Pair & 0xFFF;
    }
    if (Bits_ == 16) return Le16(Fat + 2 * uint64_t(C));
    // The top four bits of a FAT32 entry are not part of the cluster number.
    return Le32(Fat + 4 * uint64_t(C)) & 0x0FFFFFFF;
  }

  // The bytes of the chain from First: Size bytes of a file (0: the whole chain, for directories).
  bool ChainBytes(uint32_t First, uint32_t Size, std::vector<uint8_t> *Out) {
    Out->clear();
    uint32_t C = First;
    for (uint32_t Steps = 0;; ++Steps) {
      if (!IsDataCluster(C)) return Fail("cluster " + std::to_string(C) + " outside the volume");
      // A chain without repeats has at most ClusterCount_ clusters, so one step more proves a
      // loop, and the output stays bounded.
      if (Steps >= ClusterCount_) return Fail("a cluster chain loops");
      const uint8_t *P = V_.data() + DataOffset_ + uint64_t(C - 2) * ClusterBytes();
      Out->insert(Out->end(), P, P + ClusterBytes());
      // Stops as soon as the file is covered: 5000 bytes in 2048-byte clusters read three clusters
      // (6144 bytes) and are cut to 5000. Links after that are not followed.
      if (Size != 0 && Out->size() >= Size) {
        Out->resize(Size);
        return true;
      }
      const uint32_t Next = NextCluster(C);
      if (Next >= EndOfChain()) {
        if (Size != 0) return Fail("a file's chain ends before its size");
        return true;
      }
      C = Next;
    }
  }

  bool Directory(const std::vector<uint8_t> &Entries, const std::string &Prefix, int Depth, FileSystemDesc *Out) {
    // The root has depth 0. The limit also ends the recursion when a subdirectory's chain leads
    // back to one of its ancestors.
    if (Depth > kMaxDepth) return Fail("directories nested deeper than " + std::to_string(kMaxDepth));
    LongName Long;
    for (size_t At = 0; At + kEntrySize <= Entries.size(); At += kEntrySize) {
      const uint8_t *E = Entries.data() + At;
      // A zero first byte ends the directory, and whatever follows it in the cluster is ignored.
      if (E[0] == 0) break;
      if (E[0] == kDeleted) {
        Long.Reset();
        continue;
      }
      // Must come before the volume label test, because 0x0F contains the label bit 0x08.
      if ((E[11] & 0x3F) == kAttrLongName) {
        Long.Add(E);
        continue;
      }
      std::string Name = Long.For(E);
      // Cleared after every entry that is not a long-name part, labels included, so a gathered
      // name cannot pass to a later entry.
      Long.Reset();
      if ((E[11] & kAttrVolumeLabel) != 0) {
        if (Depth == 0) {
          const std::string Label = Trimmed(E, 11, false);
          Out->Label.assign(Label.begin(), Label.end());
        }
        continue;
      }
      if (Name.empty()) Name = ShortName(E);
      // These entries lead to the directory itself and its parent; following them would recurse
      // until the depth limit.
      if (Name == "." || Name == "..") continue;
      const std::string Path = Prefix + "\\" + Name;
      uint32_t First = Le16(E + 26);
      // The upper half of the cluster number is used on FAT32 only.
      if (Bits_ == 32) First |= Le16(E + 20) << 16;
      std::vector<uint8_t> Bytes;
      if ((E[11] & kAttrDirectory) != 0) {
        Out->AddDirectory(Path);
        // A directory with first cluster 0 is listed but has nothing to read.
        if (First != 0 && (!ChainBytes(First, 0, &Bytes) || !Directory(Bytes, Path, Depth + 1, Out))) return false;
        continue;
      }
      const uint32_t Size = Le32(E + 28);
      // An empty file must not reach ChainBytes, where size 0 means the whole chain.
      if (Size != 0 && !ChainBytes(First, Size, &Bytes)) return false;
      Out->AddFile(Path, std::move(Bytes));
    }
    return true;
  }

  const std::vector<uint8_t> &V_;
  std::string Why_;
  uint32_t BytesPerSector_ = 0, SectorsPerCluster_ = 0, FatSectors_ = 0, ClusterCount_ = 0, RootCluster_ = 0;
  uint64_t FatOffset_ = 0, RootOffset_ = 0, RootSize_ = 0, DataOffset_ = 0;
  int Bits_ = 0;
};

}  // namespace

// Reads into a local description, so on failure *Out keeps its previous contents instead of a
// partial tree. Why may be null.
bool ReadFatVolume(const std::vector<uint8_t> &Volume, FileSystemDesc *Out, std::string *Why) {
  FileSystemDesc Fs;
  std::string Reason;
  if (!Reader(Volume).Read(&Fs, &Reason)) {
    if (Why != nullptr) *Why = Reason;
    return false;
  }
  *Out = std::move(Fs);
  return true;
}

}  // namespace emu
