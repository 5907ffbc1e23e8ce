// Device-path node bytes for tests, built from the node layouts of the UEFI specification and
// independent of the code under test.
//
//   auto P = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0), dpb::HdGpt(1, Guid)});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace dpb {

using Bytes = std::vector<uint8_t>;

// Length includes the four header bytes and is stored low byte first, so a two-byte payload gives
// 06 00. It is a 16-bit field; a payload above 65531 bytes would not fit.
inline Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Payload) {
  size_t Length = 4 + Payload.size();
  Bytes B = {Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}
// Appends the low N bytes of V, lowest first, and drops the rest: 0x0A0341D0 with N = 4 becomes D0
// 41 03 0A. N must not exceed 8.
inline void Le(Bytes &B, uint64_t V, int N) {
  for (int I = 0; I < N; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}

inline Bytes End() { return {0x7F, 0xFF, 0x04, 0x00}; }
// Separates the instances of a multi-instance path, while End closes the whole path.
inline Bytes EndInstance() { return {0x7F, 0x01, 0x04, 0x00}; }

inline Bytes PciRoot(uint32_t Uid) {
  Bytes P;
  Le(P, 0x0A0341D0, 4);  // EISA PNP0A03
  Le(P, Uid, 4);
  return Node(0x02, 0x01, P);
}
// The node stores the function before the device, the reverse of the parameter order.
inline Bytes Pci(uint8_t Device, uint8_t Function) { return Node(0x01, 0x01, {Function, Device}); }
inline Bytes Sata(uint16_t Port) {
  Bytes P;
  Le(P, Port, 2);
  // 0xFFFF as port multiplier number means that the drive is attached directly.
  Le(P, 0xFFFF, 2);
  Le(P, 0, 2);
  return Node(0x03, 0x12, P);
}
inline Bytes Usb(uint8_t Port, uint8_t Interface) { return Node(0x03, 0x05, {Port, Interface}); }
inline Bytes UsbClass(uint16_t Vendor, uint16_t Product, uint8_t Class, uint8_t SubClass, uint8_t Protocol) {
  Bytes P;
  Le(P, Vendor, 2);
  Le(P, Product, 2);
  P.push_back(Class);
  P.push_back(SubClass);
  P.push_back(Protocol);
  return Node(0x03, 0x0F, P);
}
inline Bytes UsbWwid(uint16_t Interface, uint16_t Vendor, uint16_t Product, const std::u16string &Serial) {
  Bytes P;
  Le(P, Interface, 2);
  Le(P, Vendor, 2);
  Le(P, Product, 2);
  // The serial number has no terminator; its end follows from the node length.
  for (char16_t C : Serial) Le(P, C, 2);
  return Node(0x03, 0x10, P);
}
// Hard drive node: partition number, start, size, 16 signature bytes, format, signature type.
inline Bytes Hd(uint32_t Number, const Bytes &Signature16, uint8_t Format, uint8_t SignatureType,
                uint64_t Start = 0x800, uint64_t Size = 0x10000) {
  Bytes P;
  Le(P, Number, 4);
  Le(P, Start, 8);
  Le(P, Size, 8);
  Bytes Sig = Signature16;
  // Brings the signature to the fixed 16 bytes: the four of an MBR signature are padded with
  // zeros, which keeps format and type at their offsets.
  Sig.resize(16, 0);
  P.insert(P.end(), Sig.begin(), Sig.end());
  P.push_back(Format);
  P.push_back(SignatureType);
  return Node(0x04, 0x01, P);
}
inline Bytes GuidBytes(uint8_t Seed) {
  Bytes G(16);
  // Gives a repeatable GUID per seed: seed 1 starts at 0x11 and counts up to 0x20. Values wrap at
  // 256, and since 17 is odd, different seeds still differ in the first byte.
  for (int I = 0; I < 16; ++I) G[I] = static_cast<uint8_t>(Seed * 17 + I);
  return G;
}
inline Bytes HdGpt(uint32_t Number, uint8_t Seed) { return Hd(Number, GuidBytes(Seed), 0x02, 0x02); }
inline Bytes HdMbr(uint32_t Number, uint32_t Signature) {
  Bytes S;
  Le(S, Signature, 4);
  return Hd(Number, S, 0x01, 0x01);
}
inline Bytes File(const std::u16string &Name) {
  Bytes P;
  for (char16_t C : Name) Le(P, C, 2);
  // The terminator is part of the node, so even an empty name gives a node of six bytes.
  Le(P, 0, 2);
  return Node(0x04, 0x04, P);
}
inline Bytes FvFile(const Bytes &Guid16) { return Node(0x04, 0x06, Guid16); }
inline Bytes MemMap(uint64_t Start, uint64_t EndAddress) {
  Bytes P;
  Le(P, 0x0B, 4);
  Le(P, Start, 8);
  Le(P, EndAddress, 8);
  return Node(0x01, 0x03, P);
}

// Nodes followed by the end node.
inline Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes B;
  for (const Bytes &N : Nodes) B.insert(B.end(), N.begin(), N.end());
  Bytes E = End();
  B.insert(B.end(), E.begin(), E.end());
  return B;
}
// Nodes without the end node.
inline Bytes Body(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }
// Joins the parts without adding an end node, so a test can put EndInstance between paths or leave
// a path unterminated.
inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes B;
  for (const Bytes &N : Parts) B.insert(B.end(), N.begin(), N.end());
  return B;
}

}  // namespace dpb
