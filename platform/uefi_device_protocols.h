// Device protocols of the UEFI and PI specifications used by device-path expansion, image loading
// and device classification: USB I/O, PCI I/O, firmware volume 2, disk info, component name.
#pragma once

#include "platform/uefi_protocols.h"

// ---- USB I/O -----------------------------------------------------------------------
#pragma pack(push, 1)
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0210 reads as 2.10.
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two fields are string numbers to pass as StringID to UsbGetStringDescriptor;
  // 0 means the device has no such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  // Leaves out endpoint 0, the default control endpoint, and gives the upper bound for
  // EndpointIndex in UsbGetEndpointDescriptor.
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
// Packing matters here: with natural alignment the 16-bit TotalLength would round the size up from
// 9 to 10.
struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Covers this descriptor together with the interface and endpoint descriptors that follow it, so
  // it is normally larger than Length.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};
// Seven bytes on the wire; without packing the 16-bit MaxPacketSize would stretch it to 8.
struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction and the low four bits are the number: 0x81 is IN endpoint 1. The
  // transfer services take this whole value as DeviceEndpoint.
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
#pragma pack(pop)
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

// Lies outside the packed region but needs no packing: two bytes, then three aligned 16-bit
// fields, make 8 bytes with no gap.
struct EFI_USB_DEVICE_REQUEST {
  // Bit 7 set means device to host, so it has to agree with the Direction argument of
  // UsbControlTransfer.
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};

enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

// Status carries USB transfer result bits, not an EFI_STATUS, so EFI_ERROR must not be applied to
// it.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context,
                                                            UINT32 Status);

struct EFI_USB_IO_PROTOCOL;
// A table of function pointers called by slot: reordering members would still compile but reach
// the wrong service. This is an explicit argument, so the caller passes the same pointer it called
// through.
struct EFI_USB_IO_PROTOCOL {
  // Two results come back: the return value tells whether the request succeeded, and *Status gives
  // the USB error bits when the transfer failed. Timeout is in milliseconds.
  EFI_STATUS(EFIAPI *UsbControlTransfer)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                         EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data,
                                         UINTN DataLength, UINT32 *Status);
  // DataLength is in and out: the buffer size going in, the number of bytes moved coming back.
  // Reset it before reusing the variable for another transfer.
  EFI_STATUS(EFIAPI *UsbBulkTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                      UINTN *DataLength, UINTN Timeout, UINT32 *Status);
  // IsNewTransfer TRUE starts periodic polling and FALSE cancels it. Context must stay valid until
  // the cancel, because the callback can run at any time between the two calls.
  EFI_STATUS(EFIAPI *UsbAsyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                BOOLEAN IsNewTransfer, UINTN PollingInterval, UINTN DataLength,
                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack, VOID *Context);
  EFI_STATUS(EFIAPI *UsbSyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                               UINTN *DataLength, UINTN Timeout, UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbIsochronousTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                             UINTN DataLength, UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbAsyncIsochronousTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                                  UINTN DataLength, EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack,
                                                  VOID *Context);
  EFI_STATUS(EFIAPI *UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
  EFI_STATUS(EFIAPI *UsbGetConfigDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
  EFI_STATUS(EFIAPI *UsbGetInterfaceDescriptor)(EFI_USB_IO_PROTOCOL *This,
                                                EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
  // EndpointIndex counts from 0 to NumEndpoints - 1; it is a position, not the EndpointAddress
  // found in the result.
  EFI_STATUS(EFIAPI *UsbGetEndpointDescriptor)(EFI_USB_IO_PROTOCOL *This, UINT8 EndpointIndex,
                                               EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
  // String is a pool buffer owned by the caller.
  EFI_STATUS(EFIAPI *UsbGetStringDescriptor)(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID,
                                             CHAR16 **String);
  // TableSize in bytes; the table is owned by the device.
  EFI_STATUS(EFIAPI *UsbGetSupportedLanguages)(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable, UINT16 *TableSize);
  EFI_STATUS(EFIAPI *UsbPortReset)(EFI_USB_IO_PROTOCOL *This);
};

// ---- PCI I/O (the members this system uses; the rest of the table is kept for layout) -------------
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The enumerator value is the power of two of the access size: EfiPciIoWidthUint32 is 2, and 1
  // << 2 gives 4 bytes.
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;
// Offset is in bytes from the start of the BAR, but Count is in units of Width:
// EfiPciIoWidthUint16 with Count 4 fills 8 bytes of Buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
// Configuration space has no BAR, so this form drops BarIndex and takes a 32-bit Offset. It cannot
// share the memory and I/O signature.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
struct EFI_PCI_IO_PROTOCOL {
  // Untyped slots hold one pointer's worth of space each, so the typed members after them land
  // where the firmware put them.
  VOID *PollMem;
  VOID *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  // Returns the segment, bus, device and function through four separate outputs, which together
  // identify the controller.
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  VOID *Attributes;
  VOID *GetBarAttributes;
  VOID *SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
// Two poll pointers (16 bytes) plus the Mem and Io pairs (2 * 16) come before it: 48.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48, "PCI I/O config access slot");
// Pci ends at 64, and the six pointers from CopyMem to Flush add 48: 112.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112, "PCI I/O GetLocation slot");

// PCI configuration-space offsets.
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
// Read it as three UINT8 units: byte 0 is the interface, byte 1 the sub-class and byte 2 the base
// class. The odd offset rules out a 16-bit or 32-bit access here.
inline constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;  // programming interface, sub-class, base class

// ---- Firmware volume 2 (PI) -------------------------------------------------------------
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT64 EFI_FV_ATTRIBUTES;

inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  // FvAttributes is in and out: the requested settings going in, the resulting ones coming back,
  // so the caller's value is overwritten.
  EFI_STATUS(EFIAPI *SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  // *Buffer null: the volume allocates the pool buffer.
  EFI_STATUS(EFIAPI *ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                               UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                               EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  // SectionInstance counts from 0 among sections of the same type. Buffer works as in ReadFile.
  // When the caller supplies a buffer that is too small, the data is cut short and the status is
  // EFI_WARN_BUFFER_TOO_SMALL, which EFI_ERROR does not catch.
  EFI_STATUS(EFIAPI *ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                  UINTN *BufferSize, UINT32 *AuthenticationStatus);
  VOID *WriteFile;
  // Key is a caller buffer of KeySize bytes, zeroed before the first call and then passed back
  // unchanged to continue the walk. FileType is in and out: 0 asks for every type and is replaced
  // by the type found, so set it again before the next call. EFI_NOT_FOUND ends the walk.
  EFI_STATUS(EFIAPI *GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                  EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  // Four padding bytes follow, since ParentHandle needs 8-byte alignment.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};

// ---- Disk info ----------------------------------------------------------------------------
struct EFI_DISK_INFO_PROTOCOL;
struct EFI_DISK_INFO_PROTOCOL {
  // Names the kind of disk interface, and so the format of the data returned below; check it
  // before interpreting those bytes.
  EFI_GUID Interface;
  // InquiryDataSize is in and out: the buffer size going in, the size of the data coming back.
  EFI_STATUS(EFIAPI *Inquiry)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize);
  EFI_STATUS(EFIAPI *Identify)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize);
  EFI_STATUS(EFIAPI *SenseData)(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData, UINT32 *SenseDataSize,
                                UINT8 *SenseDataNumber);
  EFI_STATUS(EFIAPI *WhichIde)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice);
};

// ---- Component name 2 ----------------------------------------------------------------------
struct EFI_COMPONENT_NAME2_PROTOCOL;
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
  // A null ChildHandle asks for the name of the controller itself rather than of one of its
  // children.
  EFI_STATUS(EFIAPI *GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
  // Codes are separated by semicolons, as in "en;fr". The older table runs three-letter codes
  // together, as in "engfra", so the two lists need different parsing.
  const CHAR8 *SupportedLanguages;
};

// The older form: the same table, with ISO 639-2 language codes ("eng").
struct EFI_COMPONENT_NAME_PROTOCOL;
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
  EFI_STATUS(EFIAPI *GetControllerName)(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
  const CHAR8 *SupportedLanguages;
};
// Two function pointers and one string pointer, 8 bytes each, give 24 in both forms.
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24 && sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

// ---- DXE services (PI): the table up to the dispatcher entry ----------------------------------
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  VOID *GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  // Takes no This pointer, unlike the protocol services above.
  EFI_STATUS(EFIAPI *Dispatch)();
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};
// The header is 24 bytes (8 plus four 32-bit fields) and 13 pointers precede this entry, so it
// sits at offset 128.
static_assert(offsetof(DXE_SERVICES, Dispatch) == 24 + 13 * 8, "DXE dispatcher slot");
