// String and memory helpers where they can go wrong: truncation, overlap, overflow, bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/strings.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Exercises the string, memory and pool helpers at their limits: bounds that cut, null and empty
// input, overlapping copies and unaligned access. The string and memory tests work on local
// arrays, often with a guard value beyond the bound to show stray writes. The pool tests run on
// the emulated machine, whose end-of-boot check catches leaked blocks and which can watch freed
// blocks for a secret. The last test compares the word-wise helpers with the C library over many
// offsets and lengths. Str needs a terminated string, so arrays without a NUL are checked by
// element.
std::u16string Str(const CHAR16 *S) { return std::u16string(S); }

TEST(Strings, CopyAndConcatenateTruncateAndTerminate) {
  CHAR16 Dest[6];
  for (CHAR16 &C : Dest) C = u'#';
  StrCpyS(Dest, 4, u"abcdef");
  EXPECT_EQ(Str(Dest), u"abc");
  EXPECT_EQ(Dest[4], u'#');  // nothing written past DestChars

  // A null source counts as empty text: the destination is terminated at once rather than left
  // with its old contents.
  StrCpyS(Dest, 6, nullptr);
  EXPECT_EQ(Dest[0], 0);

  Dest[0] = u'#';
  // With a bound of zero there is no room even for the NUL, so nothing may be written.
  StrCpyS(Dest, 0, u"x");
  EXPECT_EQ(Dest[0], u'#');

  CHAR16 Cat[8] = u"ab";
  // The bound covers the whole result, not the added part: 6 allows five characters, two are
  // present, so three of "cdefgh" fit.
  StrCatS(Cat, 6, u"cdefgh");
  EXPECT_EQ(Str(Cat), u"abcde");
  StrCatS(Cat, 6, u"z");  // already full
  EXPECT_EQ(Str(Cat), u"abcde");

  // A destination without a NUL inside its bound is left as it is.
  CHAR16 Full[3] = {u'x', u'y', u'z'};
  StrCatS(Full, 3, u"q");
  EXPECT_EQ(Full[0], u'x');
  EXPECT_EQ(Full[2], u'z');
}

TEST(Strings, BoundedLengthAndComparison) {
  const CHAR16 NoNul[3] = {u'a', u'b', u'c'};
  // The bound alone ends this scan; the array has no NUL, and reading a fourth element would leave
  // it.
  EXPECT_EQ(StrnLen(NoNul, 3), 3u);
  EXPECT_EQ(StrnLen(u"ab", 10), 2u);
  EXPECT_EQ(StrnLen(nullptr, 10), 0u);
  // The size is in bytes and includes the terminator: (2 + 1) * 2 = 6.
  EXPECT_EQ(StrSize(u"ab"), 6u);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(StrnCmp(u"ab", u"ab", 10), 0);  // stops at the common NUL
  EXPECT_GT(StrCmp(u"b", u"a"), 0);
  EXPECT_LT(StrCmp(u"a", u"ab"), 0);
  EXPECT_GT(AsciiStrCmp("\xe9", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(AsciiStrnLen("abcdef", 4), 4u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
}

TEST(Strings, HexParsing) {
  struct Case {
    const CHAR16 *Text;
    bool Ok;
    UINT64 Value;
  };
  // Significant digits decide overflow, not length: 17 digits pass when the first is 0, but 1
  // followed by 16 zeros needs 65 bits. The whole text must be hex digits, at least one, with no
  // prefix or blank skipped.
  const Case Cases[] = {
      {u"0", true, 0},
      {u"1a2B", true, 0x1A2B},
      {u"FFFFFFFFFFFFFFFF", true, ~0ull},
      {u"00000000000000001", true, 1},  // leading zeros do not overflow
      {u"10000000000000000", false, 0},
      {u"123456789ABCDEF01", false, 0},
      {u"", false, 0},
      {u"12G", false, 0},
      {u"0x12", false, 0},
      {u" 12", false, 0},
  };
  for (const Case &C : Cases) {
    UINT64 V = 0xDEAD;
    EXPECT_EQ(StrHexToUint64(C.Text, &V), C.Ok) << std::string(C.Text, C.Text + StrLen(C.Text));
    if (C.Ok) EXPECT_EQ(V, C.Value);
    else EXPECT_EQ(V, 0xDEADu) << "value changed on failure";
  }
  UINT64 V;
  EXPECT_FALSE(StrHexToUint64(nullptr, &V));
}

TEST(Memory, CopyHandlesOverlapInBothDirections) {
  UINT8 Forward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Copying upward byte by byte would read bytes it had already replaced and give 1, 2, 1, 2, 1,
  // 2, 1, 8, so this direction has to be copied from the end.
  CopyMem(Forward + 2, Forward, 5);  // destination after source
  EXPECT_EQ(std::vector<UINT8>(Forward, Forward + 8), (std::vector<UINT8>{1, 2, 1, 2, 3, 4, 5, 8}));
  UINT8 Backward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Here the reverse holds: copying from the end would overwrite Backward[4] with 8 before it is
  // read for Backward[1].
  CopyMem(Backward, Backward + 3, 5);  // destination before source
  EXPECT_EQ(std::vector<UINT8>(Backward, Backward + 8), (std::vector<UINT8>{4, 5, 6, 7, 8, 6, 7, 8}));
}

// The published FNV-1a test values, and a run hashed in pieces against the run hashed whole.
TEST(Memory, ByteHashIsFnv1aAndContinuesAcrossPieces) {
  EXPECT_EQ(HashBytes(BYTE_HASH_START, "", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(HashBytes(BYTE_HASH_START, "a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(HashBytes(BYTE_HASH_START, "foobar", 6), 0x85944171F73967E8ull);
  const char Run[] = "PciRoot(0)/Pci(1F,2)/Sata(0)";
  const UINTN Size = sizeof Run - 1;
  // The returned value is the whole state of the hash, so it can serve as the next start. Cuts at
  // 0 and at Size make one piece empty, which must leave the state unchanged.
  for (UINTN Cut = 0; Cut <= Size; ++Cut)
    EXPECT_EQ(HashBytes(HashBytes(BYTE_HASH_START, Run, Cut), Run + Cut, Size - Cut), HashBytes(BYTE_HASH_START, Run, Size))
        << Cut;
}

TEST(Memory, CompareSetAndZero) {
  const UINT8 A[3] = {1, 2, 0x80};
  const UINT8 B[3] = {1, 2, 0x7F};
  EXPECT_GT(CompareMem(A, B, 3), 0);  // unsigned bytes
  EXPECT_LT(CompareMem(B, A, 3), 0);
  EXPECT_EQ(CompareMem(A, B, 2), 0);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
  UINT8 Buf[4] = {9, 9, 9, 9};
  SetMem(Buf, 3, 0xAA);
  EXPECT_EQ(std::vector<UINT8>(Buf, Buf + 4), (std::vector<UINT8>{0xAA, 0xAA, 0xAA, 9}));
  SecureZeroMem(Buf, 2);
  EXPECT_EQ(std::vector<UINT8>(Buf, Buf + 4), (std::vector<UINT8>{0, 0, 0xAA, 9}));
  // The lowest address holds the least significant byte: 00 00 AA 09 reads as 0x09AA0000.
  EXPECT_EQ(ReadUnaligned32(Buf), 0x09AA0000u);
  UINT8 Wide[9] = {};
  WriteUnaligned64(Wide + 1, 0x0102030405060708ull);
  EXPECT_EQ(ReadUnaligned64(Wide + 1), 0x0102030405060708ull);
  EXPECT_EQ(Wide[1], 0x08);
}

class PoolStringsTest : public EmulatorTest {};

TEST_F(PoolStringsTest, DuplicatesAreIndependentCopies) {
  CHAR16 Source[] = u"Boot0001";
  CHAR16 *Copy = StrDup(Source);
  ASSERT_NE(Copy, nullptr);
  Source[0] = u'X';
  EXPECT_EQ(Str(Copy), u"Boot0001");
  FreePool(Copy);
  EXPECT_EQ(StrDup(nullptr), nullptr);

  // 0xE9 is negative where char is signed; widening it directly would give 0xFFE9 instead of
  // 0x00E9.
  CHAR16 *Wide = AsciiToStrDup("en-US\xe9");
  ASSERT_NE(Wide, nullptr);
  EXPECT_EQ(Str(Wide), u"en-US\u00e9");  // bytes widen without sign extension
  FreePool(Wide);
  EXPECT_EQ(AsciiToStrDup(nullptr), nullptr);
}

TEST_F(PoolStringsTest, OwnersFreeOnEveryPath) {
  {
    PoolBuffer B;
    ASSERT_TRUE(B.Allocate(16));
    EXPECT_EQ(B.Size(), 16u);
    EXPECT_EQ(B.Data()[15], 0);  // zeroed
    // The move empties B, so one destructor frees the block. If both kept the pointer, it would be
    // freed twice at the end of the scope.
    PoolBuffer Moved(static_cast<PoolBuffer &&>(B));
    EXPECT_FALSE(B);
    EXPECT_TRUE(Moved);
  }
  {
    PoolPtr<UINT8> P(static_cast<UINT8 *>(AllocatePool(4)));
    PoolPtr<UINT8> Q;
    Q = static_cast<PoolPtr<UINT8> &&>(P);
    EXPECT_FALSE(P);
    EXPECT_TRUE(Q);
  }
  // The fixture's end-of-boot check fails on any block left allocated above.
}

TEST_F(PoolStringsTest, SecretBufferIsWipedBeforeItIsFreed) {
  const std::vector<uint8_t> Secret = {'h', 'u', 'n', 't', 'e', 'r', '2', '!'};
  M.WatchSecret(Secret);
  {
    SecretBuffer S;
    ASSERT_TRUE(S.Allocate(Secret.size()));
    memcpy(S.Data(), Secret.data(), Secret.size());
    ASSERT_TRUE(S.Allocate(32));  // re-allocation releases the old block, wiped
    // The secret sits at offset 5 this time, so wiping just the start of the block would not be
    // enough when the destructor frees it.
    memcpy(S.Data() + 5, Secret.data(), Secret.size());
  }
  UINT8 *Plain = static_cast<UINT8 *>(AllocatePool(Secret.size()));
  ASSERT_NE(Plain, nullptr);
  memcpy(Plain, Secret.data(), Secret.size());
  // A plain pointer does not know its length, so the caller passes the number of bytes to wipe.
  ZeroAndFreePool(Plain, Secret.size());
  EXPECT_EQ(M.SecretsSeenInFreedPool(), 0u);

  // The watch itself sees a secret that is freed as is.
  UINT8 *Leaky = static_cast<UINT8 *>(AllocatePool(Secret.size()));
  ASSERT_NE(Leaky, nullptr);
  memcpy(Leaky, Secret.data(), Secret.size());
  FreePool(Leaky);
  EXPECT_EQ(M.SecretsSeenInFreedPool(), 1u);
}

}  // namespace

// The word-wise helpers against the C library at every alignment of both sides, overlapping in
// both directions, and with the first difference at every position.
TEST(MemoryHelpers, WordWiseCopySetAndCompareAgreeWithTheByteDefinitions) {
  // Offsets 0 to 8 cover every position within an eight-byte word, and lengths up to 40 cover zero
  // to five whole words with odd bytes before and after.
  for (size_t From = 0; From < 9; ++From) {
    for (size_t To = 0; To < 9; ++To) {
      for (size_t Length = 0; Length < 41; ++Length) {
        uint8_t Pattern[64];
        // 7 is odd, so these 64 values are all different modulo 256 and a byte copied from the
        // wrong place shows.
        for (size_t i = 0; i < sizeof Pattern; ++i) Pattern[i] = static_cast<uint8_t>(i * 7 + 1);
        // One buffer: source and destination overlap whenever the offsets are close.
        uint8_t Ours[64], Reference[64];
        std::memcpy(Ours, Pattern, sizeof Pattern);
        std::memcpy(Reference, Pattern, sizeof Pattern);
        // The extra 8 leaves a margin on both sides: the furthest end is 8 + 8 + 40 = 56 of 64.
        // Comparing the whole buffers then also catches writes outside the range.
        CopyMem(Ours + To + 8, Ours + From + 8, Length);
        std::memmove(Reference + To + 8, Reference + From + 8, Length);
        ASSERT_EQ(std::memcmp(Ours, Reference, sizeof Ours), 0) << From << " -> " << To << ", " << Length;

        std::memcpy(Ours, Pattern, sizeof Pattern);
        std::memcpy(Reference, Pattern, sizeof Pattern);
        SetMem(Ours + To, Length, 0xA7);
        std::memset(Reference + To, 0xA7, Length);
        ASSERT_EQ(std::memcmp(Ours, Reference, sizeof Ours), 0) << "set at " << To << ", " << Length;

        // An empty range has no byte to change, and the remainder by Length below would divide by
        // zero.
        if (Length == 0) continue;
        uint8_t A[64], B[64];
        std::memcpy(A, Pattern, sizeof Pattern);
        std::memcpy(B + To, Pattern + From, Length);
        std::memcpy(A + From, Pattern + From, Length);
        EXPECT_EQ(CompareMem(A + From, B + To, Length), 0);
        const size_t At = (From * 5 + To) % Length;
        // None of the 64 pattern values is 0xFF, so adding 1 cannot wrap to 0 and B is the greater
        // side at this byte.
        B[To + At] = static_cast<uint8_t>(A[From + At] + 1);
        EXPECT_LT(CompareMem(A + From, B + To, Length), 0) << From << " " << To << " " << Length << " at " << At;
        EXPECT_GT(CompareMem(B + To, A + From, Length), 0);
      }
    }
  }
}
