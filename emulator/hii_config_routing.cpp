/*
 * Converts configuration strings (GUID, NAME and PATH, then OFFSET, WIDTH and VALUE elements) to
 * bytes and back, and forwards them to the driver whose device path they name. The protocol's
 * entry points are thunks over the parse and build functions. ExtractConfig and RouteConfig go
 * through RouteEach, which splits a string into one piece per varstore, looks up each piece's
 * access instance and stops at the first failure; BlockToConfig and ConfigToBlock work on the
 * caller's block and call no driver. Progress points into the caller's own string. Pool memory and
 * handles come from Machine::Current(), so the table holds no boot state.
 */
#include "emulator/hii_config_routing.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "emulator/emulator.h"
#include "platform/guids.h"
#include "platform/uefi_protocols.h"

namespace emu {

namespace {

const char16_t kHex[] = u"0123456789abcdef";

// Accepts both letter cases, although the strings built here use lower case; -1 marks any other
// character.
int HexValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

void AppendHexByte(std::u16string &S, uint8_t B) {
  S.push_back(kHex[B >> 4]);
  S.push_back(kHex[B & 0xF]);
}

// Digits are taken from the low end and inserted in front, without leading zeros: 0x1A0 gives
// "1a0". The do-while makes zero come out as "0" and not as an empty field.
std::u16string HexNumber(uint64_t V) {
  std::u16string S;
  do {
    S.insert(S.begin(), kHex[V & 0xF]);
    V >>= 4;
  } while (V != 0);
  return S;
}

bool StartsWith(const std::u16string &S, size_t At, const char16_t *Prefix) {
  const size_t N = std::char_traits<char16_t>::length(Prefix);
  // The length test has to come first, since compare throws when At lies beyond the end of the
  // string.
  return S.size() >= At + N && S.compare(At, N, Prefix) == 0;
}

// The hex digits from At up to the next '&' or the end.
std::u16string FieldAt(const std::u16string &S, size_t At, size_t *End) {
  size_t E = S.find(u'&', At);
  if (E == std::u16string::npos) E = S.size();
  *End = E;
  return S.substr(At, E - At);
}

bool ParseNumber(const std::u16string &Digits, uint64_t *Out) {
  // Sixteen digits fill the 64 bits; a longer field would lose its top digits in the shift below.
  if (Digits.empty() || Digits.size() > 16) return false;
  uint64_t V = 0;
  for (char16_t C : Digits) {
    const int H = HexValue(C);
    if (H < 0) return false;
    V = (V << 4) | static_cast<uint64_t>(H);
  }
  *Out = V;
  return true;
}

// Keeps the order of the string: "0aff" gives 0x0A, 0xFF. An empty field succeeds with no bytes,
// so callers that need a length check it themselves, and Out may be partly filled after a failure.
bool ParseBytes(const std::u16string &Digits, std::vector<uint8_t> *Out) {
  if (Digits.size() % 2 != 0) return false;
  Out->clear();
  for (size_t i = 0; i < Digits.size(); i += 2) {
    const int Hi = HexValue(Digits[i]), Lo = HexValue(Digits[i + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Out->push_back(static_cast<uint8_t>(Hi << 4 | Lo));
  }
  return true;
}

// Returns a terminated copy in boot services pool, which the receiver has to free; null when no
// machine is current or the allocation fails.
EFI_STRING PoolString(const std::u16string &S) {
  Machine *M = Machine::Current();
  if (M == nullptr) return nullptr;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(M->BootServices()->AllocatePool(EfiBootServicesData, (S.size() + 1) * sizeof(char16_t), &Buffer)))
    return nullptr;
  std::memcpy(Buffer, S.c_str(), (S.size() + 1) * sizeof(char16_t));
  return static_cast<EFI_STRING>(Buffer);
}

std::u16string FromUefi(const CHAR16 *S) { return S == nullptr ? std::u16string() : std::u16string(S); }

EFI_STATUS EFIAPI BlockToConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigRequest,
                                     const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                     EFI_STRING *Progress) {
  if (This == nullptr || ConfigRequest == nullptr || Config == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigRequest;
  *Config = nullptr;
  if (Block == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string Request(ConfigRequest);
  ConfigHeader Header;
  size_t At = 0;
  if (!ParseConfigHeader(Request, &Header, &At)) return EFI_INVALID_PARAMETER;
  // The answer repeats the request's header unchanged, so it can be passed on to RouteConfig or
  // ConfigToBlock as it is.
  std::u16string Out = Request.substr(0, At);
  std::vector<ConfigElement> Elements;
  size_t FailedAt = 0;
  if (At == Request.size()) {
    // A request without elements asks for the whole block.
    Out += BuildConfigElement(0, Block, BlockSize);
  } else {
    if (!ParseConfigElements(Request, At + 1, &Elements, &FailedAt)) {
      *Progress = ConfigRequest + FailedAt;
      return EFI_INVALID_PARAMETER;
    }
    size_t ElementAt = At + 1;
    for (const ConfigElement &E : Elements) {
      // Checked before Block is read. An element may end exactly at BlockSize: with 8 bytes,
      // offset 6 and width 2 pass, while offset 7 and width 2 fail.
      if (E.Width == 0 || E.Offset + E.Width > BlockSize || E.Offset + E.Width < E.Offset) {
        *Progress = ConfigRequest + ElementAt;
        return EFI_DEVICE_ERROR;
      }
      Out += BuildConfigElement(E.Offset, Block + E.Offset, E.Width);
      // Parsed elements don't carry their position, so it is tracked here for Progress. The match
      // starts at the '&', and one more character leads to the element itself.
      ElementAt = Request.find(u"&OFFSET=", ElementAt + 1);
      ElementAt = ElementAt == std::u16string::npos ? Request.size() : ElementAt + 1;
    }
  }
  *Config = PoolString(Out);
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = ConfigRequest + Request.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlockThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                     UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  if (This == nullptr || ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigResp;
  const std::u16string Resp(ConfigResp);
  size_t At = 0;
  // The header is optional here: a string may also start directly with its first OFFSET element.
  if (StartsWith(Resp, 0, u"GUID=")) {
    ConfigHeader Header;
    if (!ParseConfigHeader(Resp, &Header, &At)) return EFI_INVALID_PARAMETER;
    if (At < Resp.size()) ++At;  // the '&' before the first element
  }
  std::vector<ConfigElement> Elements;
  size_t FailedAt = 0;
  if (!ParseConfigElements(Resp, At, &Elements, &FailedAt)) {
    *Progress = ConfigResp + FailedAt;
    return EFI_INVALID_PARAMETER;
  }
  // The highest end of all elements decides the size, whatever their order: offset 4 with width 2
  // and offset 0 with width 1 need 6 bytes. Everything is validated before the first write, so a
  // failure leaves Block untouched.
  size_t Needed = 0;
  for (const ConfigElement &E : Elements) {
    if (!E.HasValue) {
      *Progress = ConfigResp + At;
      return EFI_INVALID_PARAMETER;
    }
    Needed = std::max(Needed, E.Offset + E.Width);
  }
  if (Needed > *BlockSize) {
    *BlockSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Comes after the size test, so that a caller can pass a null block and size 0 to learn the size
  // needed.
  if (Block == nullptr && !Elements.empty()) return EFI_INVALID_PARAMETER;
  // Bytes that no element covers keep their content, which lets a partial string update a larger
  // structure. Where elements overlap, the later one wins.
  for (const ConfigElement &E : Elements) std::memcpy(Block + E.Offset, E.Value.data(), E.Width);
  *Progress = ConfigResp + Resp.size();
  return EFI_SUCCESS;
}

// Hands each varstore's piece of S to the access instance of its PATH.
template <typename Call>
EFI_STATUS RouteEach(const EFI_STRING Whole, EFI_STRING *Progress, Call &&Each) {
  const std::u16string S(Whole);
  size_t Base = 0;
  for (const std::u16string &Piece : SplitConfigRequests(S)) {
    // Searching from the end of the previous piece gives repeated, identical pieces their own
    // positions, which Progress depends on.
    const size_t PieceAt = S.find(Piece, Base);
    Base = PieceAt + Piece.size();
    ConfigHeader Header;
    size_t Consumed = 0;
    if (!ParseConfigHeader(Piece, &Header, &Consumed)) {
      *Progress = Whole + PieceAt;
      return EFI_INVALID_PARAMETER;
    }
    const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = HiiConfigRouting::FindAccess(Header.Path);
    if (Access == nullptr) {
      *Progress = Whole + PieceAt;
      return EFI_NOT_FOUND;
    }
    // The driver gets a writable, terminated copy of its piece alone. It lives only for this turn
    // of the loop, so its addresses must not reach the caller.
    std::vector<char16_t> Copy(Piece.begin(), Piece.end());
    Copy.push_back(0);
    EFI_STRING PieceProgress = nullptr;
    const EFI_STATUS Status = Each(Access, Copy.data(), &PieceProgress);
    if (EFI_ERROR(Status)) {
      // The driver's progress points into Copy and is translated to the same offset in Whole. A
      // null pointer or one outside Copy counts as the start of the piece. Pieces handled before
      // the failure are not undone.
      const size_t Into = PieceProgress != nullptr && PieceProgress >= Copy.data() &&
                                  PieceProgress <= Copy.data() + Piece.size()
                              ? static_cast<size_t>(PieceProgress - Copy.data())
                              : 0;
      *Progress = Whole + PieceAt + Into;
      return Status;
    }
  }
  *Progress = Whole + S.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExtractConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results) {
  if (This == nullptr || Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  *Results = nullptr;
  std::u16string Joined;
  const EFI_STATUS Status = RouteEach(Request, Progress, [&](const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access,
                                                             EFI_STRING Piece, EFI_STRING *PieceProgress) {
    EFI_STRING PieceResults = nullptr;
    const EFI_STATUS S = Access->ExtractConfig(Access, Piece, PieceProgress, &PieceResults);
    if (!EFI_ERROR(S) && PieceResults != nullptr) {
      Joined += (Joined.empty() ? u"" : u"&") + FromUefi(PieceResults);
    }
    // The driver's string is pool memory that passes to this function, so it is freed on failure
    // as well, after its text has been appended.
    if (PieceResults != nullptr) Machine::Current()->BootServices()->FreePool(PieceResults);
    return S;
  });
  // Results is still null here; the text gathered from earlier pieces is dropped.
  if (EFI_ERROR(Status)) return Status;
  *Results = PoolString(Joined);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI RouteConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                                   EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return RouteEach(Configuration, Progress,
                   [&](const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, EFI_STRING Piece, EFI_STRING *PieceProgress) {
                     return Access->RouteConfig(Access, Piece, PieceProgress);
                   });
}

EFI_STATUS EFIAPI ExportConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetAltConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING, const EFI_GUID *,
                                    const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::u16string BuildConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const std::vector<uint8_t> &Path) {
  std::u16string S = u"GUID=";
  // The bytes go out in memory order, so on a little-endian machine a first field of 0x11223344
  // reads "44332211". ParseConfigHeader copies them back the same way.
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&Guid);
  for (size_t i = 0; i < sizeof(EFI_GUID); ++i) AppendHexByte(S, G[i]);
  S += u"&NAME=";
  // Each character becomes four digits, high byte first, whatever the machine's byte order: 'A'
  // gives "0041".
  for (char16_t C : Name) {
    AppendHexByte(S, static_cast<uint8_t>(C >> 8));
    AppendHexByte(S, static_cast<uint8_t>(C));
  }
  S += u"&PATH=";
  for (uint8_t B : Path) AppendHexByte(S, B);
  return S;
}

std::u16string BuildConfigElement(size_t Offset, const uint8_t *Bytes, size_t Width) {
  std::u16string S = u"&OFFSET=" + HexNumber(Offset) + u"&WIDTH=" + HexNumber(Width) + u"&VALUE=";
  // VALUE is written as a number with its most significant byte first, so the little-endian block
  // is walked backwards: bytes 34 12 give "1234".
  for (size_t i = Width; i > 0; --i) AppendHexByte(S, Bytes[i - 1]);
  return S;
}

bool ParseConfigHeader(const std::u16string &S, ConfigHeader *Out, size_t *Consumed) {
  *Out = ConfigHeader{};
  if (!StartsWith(S, 0, u"GUID=")) return false;
  size_t End = 0;
  std::vector<uint8_t> Bytes;
  // The 5 skips "GUID=", as the 6s below skip "&NAME=" and "&PATH=". FieldAt moves End to the next
  // '&', where the following prefix must stand; the order of the fields is therefore fixed.
  if (!ParseBytes(FieldAt(S, 5, &End), &Bytes) || Bytes.size() != sizeof(EFI_GUID)) return false;
  std::memcpy(&Out->Guid, Bytes.data(), sizeof(EFI_GUID));
  if (!StartsWith(S, End, u"&NAME=")) return false;
  const std::u16string NameHex = FieldAt(S, End + 6, &End);
  if (NameHex.size() % 4 != 0) return false;
  for (size_t i = 0; i < NameHex.size(); i += 4) {
    uint64_t C = 0;
    if (!ParseNumber(NameHex.substr(i, 4), &C)) return false;
    Out->Name.push_back(static_cast<char16_t>(C));
  }
  if (!StartsWith(S, End, u"&PATH=")) return false;
  if (!ParseBytes(FieldAt(S, End + 6, &End), &Out->Path)) return false;
  *Consumed = End;
  return true;
}

// Stores the start of each element in FailedAt before parsing it, so after a failure it names the
// bad one. Nothing left to parse is a success with an empty list.
bool ParseConfigElements(const std::u16string &S, size_t At, std::vector<ConfigElement> *Out, size_t *FailedAt) {
  Out->clear();
  while (At < S.size()) {
    *FailedAt = At;
    ConfigElement E;
    size_t End = 0;
    uint64_t Number = 0;
    if (!StartsWith(S, At, u"OFFSET=") || !ParseNumber(FieldAt(S, At + 7, &End), &Number)) return false;
    E.Offset = static_cast<size_t>(Number);
    // The limits on width and, below, on offset keep their sum far from overflowing, which
    // ConfigToBlock relies on when it adds them without a check of its own.
    if (!StartsWith(S, End, u"&WIDTH=") || !ParseNumber(FieldAt(S, End + 7, &End), &Number) || Number > 0x10000)
      return false;
    E.Width = static_cast<size_t>(Number);
    if (E.Offset > 0x1000000) return false;
    if (StartsWith(S, End, u"&VALUE=")) {
      std::u16string Digits = FieldAt(S, End + 7, &End);
      if (Digits.size() > 2 * E.Width) return false;
      // A short value is padded with zeros on the left and then reversed into block order: WIDTH=2
      // with VALUE=5 becomes "0005" and is stored as 05 00. Value thus holds exactly Width bytes,
      // the number ConfigToBlock copies.
      Digits.insert(Digits.begin(), 2 * E.Width - Digits.size(), u'0');
      std::vector<uint8_t> Reversed;
      if (!ParseBytes(Digits, &Reversed)) return false;
      E.Value.assign(Reversed.rbegin(), Reversed.rend());
      E.HasValue = true;
    }
    Out->push_back(std::move(E));
    if (End >= S.size()) break;
    At = End + 1;  // past the '&'
  }
  return true;
}

std::vector<std::u16string> SplitConfigRequests(const std::u16string &S) {
  std::vector<std::u16string> Pieces;
  size_t Start = 0;
  while (true) {
    // A header starts a new piece only after an '&', so the first one stays in place. Start then
    // moves past that '&', and every later piece begins with "GUID=" as ParseConfigHeader expects.
    // An empty string yields one empty piece, which that parser refuses.
    const size_t Next = S.find(u"&GUID=", Start);
    if (Next == std::u16string::npos) {
      Pieces.push_back(S.substr(Start));
      return Pieces;
    }
    Pieces.push_back(S.substr(Start, Next - Start));
    Start = Next + 1;
  }
}

HiiConfigRouting::HiiConfigRouting() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.ExtractConfig = ExtractConfigThunk;
  Table_.Protocol.ExportConfig = ExportConfigThunk;
  Table_.Protocol.RouteConfig = RouteConfigThunk;
  Table_.Protocol.BlockToConfig = BlockToConfigThunk;
  Table_.Protocol.ConfigToBlock = ConfigToBlockThunk;
  Table_.Protocol.GetAltConfig = GetAltConfigThunk;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

// Walks the handles that carry the access protocol and returns the first whose device path equals
// Path byte for byte; null when there is none.
const EFI_HII_CONFIG_ACCESS_PROTOCOL *HiiConfigRouting::FindAccess(const std::vector<uint8_t> &Path) {
  Machine *M = Machine::Current();
  if (M == nullptr || Path.empty()) return nullptr;
  EFI_BOOT_SERVICES *Bs = M->BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; ++i) {
    VOID *DevicePath = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[i], &gEfiDevicePathProtocolGuid, &DevicePath)) || DevicePath == nullptr)
      continue;
    // Compare node by node up to and including the end node, never past Path's bytes.
    const uint8_t *P = static_cast<const uint8_t *>(DevicePath);
    size_t At = 0;
    bool Match = true;
    while (true) {
      // The four header bytes (type, subtype, 16-bit length) are compared first, so the length
      // used next is known to be the same in both paths and can be checked against Path's size.
      if (At + 4 > Path.size() || std::memcmp(P + At, Path.data() + At, 4) != 0) {
        Match = false;
        break;
      }
      const size_t Length = P[At + 2] | (P[At + 3] << 8);
      // A length below 4 could not cover the node's own header, and a length of 0 would keep the
      // loop on the same node forever.
      if (Length < 4 || At + Length > Path.size() || std::memcmp(P + At, Path.data() + At, Length) != 0) {
        Match = false;
        break;
      }
      if (P[At] == 0x7F && P[At + 1] == 0xFF) break;
      At += Length;
    }
    // At stands on the end node, whose four bytes must be the last of Path; a Path with more bytes
    // behind it does not match.
    if (!Match || At + 4 != Path.size()) continue;
    VOID *Access = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Handles[i], &gEfiHiiConfigAccessProtocolGuid, &Access)))
      Found = static_cast<const EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
  }
  // Only the handle array is freed. Found points to the driver's installed interface and stays
  // valid as long as that remains installed.
  Bs->FreePool(Handles);
  return Found;
}

void HiiConfigRouting::Install(Machine &M) { M.InstallProtocol(gEfiHiiConfigRoutingProtocolGuid, Protocol()); }

void InstallHiiConfigRouting(Machine &M) {
  // Being static, the table outlives every machine it is installed in, so the interface pointer
  // does not dangle from one boot to the next.
  static HiiConfigRouting Routing;  // stateless: one table serves every machine
  Routing.Install(M);
}

}  // namespace emu
