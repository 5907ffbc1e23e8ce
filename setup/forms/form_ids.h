// The numbers the forms and the code share: form-set GUIDs, form IDs, varstore IDs, labels and the
// question IDs of the callback questions and of the hidden display-control questions.
//
// Display-control questions: each byte of a display-control variable that a condition tests is
// bound to a read-only question in a suppressed block of the form set's first form (IDs 0x5000 and
// up); the conditions test those questions with EQ_ID_VAL / EQ_ID_VAL_LIST, which every form
// browser evaluates.
#pragma once

#include "interfaces/setup_form_host.h"
#include "bootmanager/platform_variables.h"  // BOOT_ORDER_LIST_SIZE, the size of both boot-order lists
#include "platform/uefi_ifr.h"

// ---- Form sets, in installation order ----
inline constexpr EFI_GUID gSetupUefiDriversFormSetGuid = {
    0x23D6D0FE, 0x1F6F, 0x4260, {0x8A, 0xE2, 0x5E, 0x97, 0xBF, 0x09, 0xB0, 0xC9}};
// gSetupAdvancedFormSetGuid (61F90F18-922D-4F5A-BA21-5D11ED8DD1D5) is in interfaces/setup_form_host.h.
inline constexpr EFI_GUID gSetupSecurityFormSetGuid = {
    0xD6E5D4DD, 0x1537, 0x4680, {0xB8, 0x04, 0x67, 0x6F, 0xB7, 0xE3, 0x6D, 0xB5}};
inline constexpr EFI_GUID gSetupMainFormSetGuid = {
    0x4D2B0B66, 0x3C1E, 0x4115, {0xB8, 0x10, 0x30, 0xEF, 0x86, 0x69, 0xEB, 0x08}};

// ---- Forms ----
namespace form {
inline constexpr EFI_FORM_ID UEFI_DRIVERS = 1;

inline constexpr EFI_FORM_ID ADVANCED = 1, DISPLAY_LANGUAGE = 13, SECURE_BOOT = 11,
                             BOOT_OPTIONS = SETUP_FORM_HOST_BOOT_ORDER_FORM_ID, SYSTEM_OPTIONS = 5,
                             DEVICE_OPTIONS = 6, PORT_OPTIONS = 7, OPTION_ROM_POLICY = 8, GRAPHICS = 9,
                             POWER_MANAGEMENT = 40708, ELECTRONIC_LABELS = 38164, MAC_PASS_THROUGH = 38157,
                             REMOTE_DIAGNOSTICS = 32788, SCHEDULED_POWER_ON = 12;

inline constexpr EFI_FORM_ID PASSWORD_SETTINGS = 1, PASSWORD_POLICIES = 2, TPM = 3, HDD_UTILITIES = 12,
                             RESTORE_SECURITY = 7, SELECT_DRIVE_PASSWORD = 8, SELECT_DRIVE_ERASE = 10,
                             DRIVE_PASSWORD = 9, DRIVE_ERASE = 14;

inline constexpr EFI_FORM_ID MAIN = 1, SYSTEM_INFORMATION = 2, ADVANCED_SYSTEM_INFORMATION = 3,
                             SAVE_CUSTOM_DEFAULTS = 11, APPLY_CUSTOM_DEFAULTS = 6, APPLY_FACTORY_DEFAULTS = 5,
                             IGNORE_CHANGES = 4, UPDATE_BIOS = 10, BIOS_UPDATE_PREFERENCES = 32785,
                             NETWORK_CONFIGURATION = 32787, MACHINE_UNIQUE_DATA = 7, SYSTEM_IDS = 8,
                             REPLICATED_SETUP = 9, DATE_AND_TIME = 12, EVENT_LOG = 14;
}  // namespace form

// ---- Varstores (IDs are per form set) ----
namespace store {
// "Main"
inline constexpr EFI_VARSTORE_ID MAIN_BOOT_OPTIONS = 1, MAIN_PLATFORM_SUPPORT = 2, CPU_FLAGS = 3,
                                 SETUP_MISC_MEM_FLAGS = 4, MAIN_SECURITY_MEM_FLAGS = 5, SETUP_MEM_FLAGS = 6,
                                 RESTORE_APPLY_DISPLAY = 7, MUD_AND_SYS_IDS_DISPLAY = 8, FACTORY_CONFIG = 9,
                                 BUILD_ID = 10, MUD = 11, FACTORY_CONFIG_FLAGS = 12, UPDATE_OPTIONS = 13;
// "Advanced"
inline constexpr EFI_VARSTORE_ID ADV_BOOT_OPTIONS = 1, ADV_PLATFORM_SUPPORT = 2, ADVANCED_OPTIONS = 3,
                                 LEGACY_BOOT_ORDER = SETUP_FORM_HOST_LEGACY_VARSTORE_ID,
                                 UEFI_BOOT_ORDER = SETUP_FORM_HOST_UEFI_VARSTORE_ID;
// "Security"
inline constexpr EFI_VARSTORE_ID SECURITY_OPTIONS = 1, TPM_OPTIONS = 2, TAGS = 3, PW_DISPLAY = 4,
                                 SEC_SECURITY_MEM_FLAGS = 5, DRIVE_OPTIONS = 6;
}  // namespace store

// Sizes of the variables behind the varstores.
inline constexpr UINT16 BOOT_OPTIONS_SIZE = 6, PLATFORM_SUPPORT_SIZE = 39, CPU_FLAGS_SIZE = 6,
                        SETUP_MISC_MEM_FLAGS_SIZE = 5, SECURITY_MEM_FLAGS_SIZE = 10, SETUP_MEM_FLAGS_SIZE = 4,
                        RESTORE_APPLY_DISPLAY_SIZE = 4, MUD_AND_SYS_IDS_DISPLAY_SIZE = 2, PW_DISPLAY_SIZE = 2,
                        FACTORY_CONFIG_SIZE = 500, BUILD_ID_SIZE = 112, MUD_SIZE = 390,
                        FACTORY_CONFIG_FLAGS_SIZE = 26, SECURITY_OPTIONS_SIZE = 16, TPM_OPTIONS_SIZE = 4,
                        TAGS_SIZE = 324, ADVANCED_OPTIONS_SIZE = 80,
                        UPDATE_OPTIONS_SIZE = 16, DRIVE_OPTIONS_SIZE = 16;

// ---- Questions ----
namespace question {
// The callback table.
inline constexpr EFI_QUESTION_ID RUN_DIAGNOSTICS = 0x1001, UPDATE_FROM_MEDIA = 0x1002, SAVE_CUSTOM_DEFAULTS = 0x1003,
                                 APPLY_CUSTOM_DEFAULTS = 0x1004, APPLY_FACTORY_DEFAULTS = 0x1005,
                                 IGNORE_CHANGES = 0x1006, SAVE_CHANGES = 0x1007, FEATURE_BYTE = 0x1008,
                                 BUILD_ID = 0x1009, MUD_SERIAL = 0x100A, MUD_SKU = 0x100B, MUD_FAMILY = 0x100C,
                                 MUD_BOARD_CT = 0x100D, MUD_PRODUCT_NAME = 0x100E, RESTORE_SECURITY = 0x201C,
                                 RESTORE_SECURITY_YES = 0x201D, ASSET_TAG = 0x2000, OWNERSHIP_TAG = 0x2005,
                                 CREATE_ADMIN = 0x2027, CREATE_POWER_ON = 0x2028, CHANGE_ADMIN = 0x2015,
                                 CHANGE_POWER_ON = 0x2014, OPTION_ROM_POLICY = 0x3001, FAST_BOOT = 0x3002,
                                 OPTION_ROM_MANAGER = 0xF001;
// Callback questions handled by other drivers through the registry.
inline constexpr EFI_QUESTION_ID BACKUP_TO_USB = 0x100F, RESTORE_FROM_USB = 0x1010, UPDATE_FROM_NETWORK = 0x1011,
                                 VIEW_EVENT_LOG = 0x1012, CLEAR_SECURE_BOOT_KEYS = 0x3010,
                                 RESET_SECURE_BOOT_KEYS = 0x3011, IMPORT_SECURE_BOOT_KEYS = 0x3012,
                                 SET_DRIVE_PASSWORD = 0x2030, CHANGE_DRIVE_PASSWORD = 0x2031, SECURE_ERASE = 0x2033,
                                 LEGACY_BOOT_LIST = 0x3106, UEFI_BOOT_LIST = 0x3107;
// Display-control questions (hidden).
inline constexpr EFI_QUESTION_ID CPU1_PRESENT = 0x5001, CPU2_PRESENT = 0x5002, MEMORY_DEVICES_1 = 0x5003,
                                 MEMORY_DEVICES_2 = 0x5004, SECOND_LINE_USED = 0x5005, FEATURE_BYTE_LINES = 0x5006,
                                 CUSTOM_DEFAULTS_PRESENT = 0x5008, MUD_LOCKED = 0x5009, SYSTEM_IDS_LOCKED = 0x500A,
                                 MAIN_AUTH_SKIP = 0x500B, HAS_BATTERY = 0x500C;
inline constexpr EFI_QUESTION_ID HAS_MAC_PASS_THROUGH = 0x5101, HAS_ELECTRONIC_LABELS = 0x5102,
                                 HAS_REMOTE_DIAGNOSTICS = 0x5103, HAS_DISCRETE_GRAPHICS = 0x5104;
inline constexpr EFI_QUESTION_ID ADMIN_PASSWORD_SET = 0x5201, POWER_ON_PASSWORD_SET = 0x5202,
                                 SECURITY_AUTH_SKIP = 0x5203;
}  // namespace question

// Form sets as the driver installs them (index = installation order).
inline constexpr UINTN SETUP_FORM_SET_COUNT = 4;
