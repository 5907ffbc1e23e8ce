// Form set "Security": password actions, password policies, TPM and drive security.
//
// PwDisplay byte 0 / 1: 1 when the administrator / power-on password is set (kept by the password
// service); the forms offer "Create" while a password is not set and "Change" once it is.
// ZQ_DriveOptions (vendor namespace, 16 bytes): byte 0 automatic drive password, bytes 1-6 the further
// security options below (DO_*).
#include "setup/forms/form_sets.h"

#include "platform/guids.h"

using namespace forms;

namespace {

// Bytes of ZQ_SecurityOptions (16 bytes).
enum : UINT16 {
  // SO_MIN_LENGTH fills bytes 0 and 1, because its question is two bytes wide (S2), so the next
  // setting starts at 2. The default of 8 is stored low byte first as 08 00, and the range 4 to 32
  // keeps byte 1 at zero.
  SO_MIN_LENGTH = 0, SO_SYMBOL = 2, SO_NUMBER = 3, SO_UPPER = 4, SO_LOWER = 5, SO_SPACES = 6,
  // These offsets are the layout of the variable: moving one makes the same stored bytes mean a
  // different setting. The questions here leave bytes 9, 10 and 12 to 15 unused; the highest
  // offset, 11, lies within the 16 bytes of the varstore.
  SO_LEGACY_EMPTY_FULL_BOOT = 7, SO_PROMPT_ADMIN_F9 = 8, SO_JUMPER = 11,
};
// Bytes of TpmOptions (4 bytes).
enum : UINT16 { TPM_DEVICE = 0, TPM_STATE = 1, TPM_CLEAR = 2, TPM_POLICY = 3 };
// Offset of the byte behind the hidden question SECURITY_AUTH_SKIP, inside the 10 bytes of the
// varstore. When it holds 1, the link to the restore-security form is grayed out; with 0 or
// another value the link can be chosen.
constexpr UINT16 kAuthSkipByte = 7;  // SecurityMemFlags
// Byte 0 has no name here: the check box 0x2120 in the drive password form uses the literal offset
// 0. A new one-byte option must therefore not take 0, and must also keep clear of both bytes of
// DO_PASSWORD_EXPIRY.
enum : UINT16 { DO_PHYSICAL_PRESENCE = 1, DO_TPM_RESET = 2, DO_GPT_GUARD = 3, DO_REMOTE_MANAGEMENT = 4,
                // One byte each. The password history question is limited to 0 to 10, so it fits
                // the one-byte width its Numeric item uses.
                DO_PROMPT_ON_RESTART = 5, DO_LOCK_AFTER_FAILS = 6, DO_MEASURED_BOOT = 7, DO_PASSWORD_HISTORY = 8,
                // Covers bytes 9 and 10, so the next free offset is 11, not 10. The value starts
                // at an odd offset, low byte first: the maximum of 365 (0x016D) puts 0x6D in byte
                // 9 and 0x01 in byte 10.
                DO_PASSWORD_EXPIRY = 9 /* UINT16 */ };
// Short name for the table's Store argument; the offset beside it must come from the DO_ names.
// Both are plain 16-bit numbers to the helpers, so pairing DO with an SO_ offset would still
// compile and bind the question to the wrong byte.
constexpr EFI_VARSTORE_ID DO = store::DRIVE_OPTIONS;

// S1 and S2 are IFR width flags, not byte counts: their values are 0 and 1. Numeric combines them
// with the decimal display flag, so they must not be used to compute offsets or sizes.
constexpr UINT8 S1 = EFI_IFR_NUMERIC_SIZE_1;
constexpr UINT8 S2 = EFI_IFR_NUMERIC_SIZE_2;
// Goes with the SO_ offsets, in the same way as DO with its own.
constexpr EFI_VARSTORE_ID SO = store::SECURITY_OPTIONS;
// Unqualified TPM is this varstore ID, 2. The form of the same name is a different number, 3, and
// has to be written form::TPM in links and FormBegin.
constexpr EFI_VARSTORE_ID TPM = store::TPM_OPTIONS;

// The items become IFR in this order. End() closes the innermost open scope, so the two at the
// bottom close the last form and then the form set. Two conditions on one hidden question choose
// each password action: at 0 only Create shows, at 1 only Change, at another value both. The
// hidden questions sit in a SuppressIfTrue block, yet conditions can still read them by ID. With
// 0x2110 at 0, the five TPM questions inside its condition are grayed out; measured boot is
// outside it. Question IDs must be unique within the form set.
constexpr FORM_ITEM kSecurity[] = {
    FormSetBegin(gSetupSecurityFormSetGuid, STR_FS_SECURITY, STR_FS_SECURITY_HELP),
    ClassSubclass(),
    DefaultStores(),
    Varstore(store::SECURITY_OPTIONS, gVendorVariableGuid, SECURITY_OPTIONS_SIZE, "ZQ_SecurityOptions"),
    Varstore(store::TPM_OPTIONS, gVendorVariableGuid, TPM_OPTIONS_SIZE, "TpmOptions"),
    Varstore(store::TAGS, gVendorVariableGuid, TAGS_SIZE, "ZQ_TAGS"),
    Varstore(store::PW_DISPLAY, gVendorVariableGuid, PW_DISPLAY_SIZE, "PwDisplay"),
    Varstore(store::SEC_SECURITY_MEM_FLAGS, gVendorVariableGuid, SECURITY_MEM_FLAGS_SIZE, "SecurityMemFlags"),
    Varstore(store::DRIVE_OPTIONS, gVendorVariableGuid, DRIVE_OPTIONS_SIZE, "ZQ_DriveOptions"),

    FormBegin(form::PASSWORD_SETTINGS, STR_FORM_PASSWORD_SETTINGS),
      Text(STR_SECURITY_HINT, STR_EMPTY, STR_EMPTY),
      Subtitle(STR_ADMIN_PASSWORD),
      SuppressIfEq(question::ADMIN_PASSWORD_SET, 1),
        Action(question::CREATE_ADMIN, STR_CREATE_ADMIN_PASSWORD, STR_CREATE_ADMIN_PASSWORD_HELP),
      End(),
      SuppressIfEq(question::ADMIN_PASSWORD_SET, 0),
        Action(question::CHANGE_ADMIN, STR_CHANGE_ADMIN_PASSWORD, STR_CHANGE_ADMIN_PASSWORD_HELP),
      End(),
      Subtitle(STR_POWER_ON_PASSWORD),
      SuppressIfEq(question::POWER_ON_PASSWORD_SET, 1),
        Action(question::CREATE_POWER_ON, STR_CREATE_POWER_ON_PASSWORD, STR_CREATE_POWER_ON_PASSWORD_HELP),
      End(),
      SuppressIfEq(question::POWER_ON_PASSWORD_SET, 0),
        Action(question::CHANGE_POWER_ON, STR_CHANGE_POWER_ON_PASSWORD, STR_CHANGE_POWER_ON_PASSWORD_HELP),
      End(),
      Subtitle(STR_EMPTY),
      Ref(0x6201, STR_FORM_PASSWORD_POLICIES, STR_PASSWORD_POLICIES_HELP, form::PASSWORD_POLICIES),
      Ref(0x6202, STR_FORM_TPM, STR_TPM_HELP, form::TPM),
      Ref(0x6203, STR_FORM_HDD_UTILITIES, STR_HDD_UTILITIES_HELP, form::HDD_UTILITIES),
      GrayOutIfEq(question::SECURITY_AUTH_SKIP, 1),
        Ref(question::RESTORE_SECURITY, STR_FORM_RESTORE_SECURITY, STR_RESTORE_SECURITY_HELP,
            form::RESTORE_SECURITY, CALLBACK),
      End(),
      // Display control.
      SuppressIfTrue(),
        Numeric(question::ADMIN_PASSWORD_SET, STR_ADMIN_SET_HIDDEN, STR_EMPTY, store::PW_DISPLAY, 0, S1, 0, 255, 0,
                READ_ONLY),
        Numeric(question::POWER_ON_PASSWORD_SET, STR_POWER_ON_SET_HIDDEN, STR_EMPTY, store::PW_DISPLAY, 1, S1, 0,
                255, 0, READ_ONLY),
        Numeric(question::SECURITY_AUTH_SKIP, STR_HIDDEN, STR_EMPTY, store::SEC_SECURITY_MEM_FLAGS, kAuthSkipByte,
                S1, 0, 255, 0, READ_ONLY),
      End(),
    End(),

    FormBegin(form::PASSWORD_POLICIES, STR_FORM_PASSWORD_POLICIES),
      Numeric(0x2101, STR_MIN_PASSWORD_LENGTH, STR_MIN_PASSWORD_LENGTH_HELP, SO, SO_MIN_LENGTH, S2, 4, 32, 8),
      CheckBox(0x2102, STR_REQUIRE_SYMBOL, STR_REQUIRE_SYMBOL_HELP, SO, SO_SYMBOL, false),
      CheckBox(0x2103, STR_REQUIRE_NUMBER, STR_REQUIRE_NUMBER_HELP, SO, SO_NUMBER, false),
      CheckBox(0x2104, STR_REQUIRE_UPPER, STR_REQUIRE_UPPER_HELP, SO, SO_UPPER, false),
      CheckBox(0x2105, STR_REQUIRE_LOWER, STR_REQUIRE_LOWER_HELP, SO, SO_LOWER, false),
      OneOf(0x2106, STR_ALLOW_SPACES, STR_ALLOW_SPACES_HELP, SO, SO_SPACES),
        Option(STR_NO, 0), Option(STR_YES, 1, DEFAULT),
      End(),
      OneOf(0x2107, STR_CLEAR_PASSWORD_JUMPER, STR_CLEAR_PASSWORD_JUMPER_HELP, SO, SO_JUMPER),
        Option(STR_IGNORE, 0), Option(STR_HONOR, 1, DEFAULT),
      End(),
      Numeric(0x210C, STR_Q_PASSWORD_HISTORY, STR_Q_PASSWORD_HISTORY_HELP, DO, DO_PASSWORD_HISTORY, S1, 0, 10, 0),
      Numeric(0x210D, STR_Q_PASSWORD_EXPIRY, STR_Q_PASSWORD_EXPIRY_HELP, DO, DO_PASSWORD_EXPIRY, S2, 0, 365, 0),
      CheckBox(0x210A, STR_Q_PASSWORD_PROMPT_WARM, STR_Q_PASSWORD_PROMPT_WARM_HELP, DO, DO_PROMPT_ON_RESTART, false),
      CheckBox(0x210B, STR_Q_LOCK_ADMIN_AFTER_FAILS, STR_Q_LOCK_ADMIN_AFTER_FAILS_HELP, DO, DO_LOCK_AFTER_FAILS, true),
      CheckBox(0x2108, STR_PROMPT_ADMIN_F9, STR_PROMPT_ADMIN_F9_HELP, SO, SO_PROMPT_ADMIN_F9, false),
      CheckBox(0x2109, STR_LEGACY_EMPTY_FULL_BOOT, STR_LEGACY_EMPTY_FULL_BOOT_HELP, SO, SO_LEGACY_EMPTY_FULL_BOOT,
               true),
    End(),

    FormBegin(form::TPM, STR_FORM_TPM),
      Text(STR_TPM_VERSION, STR_HELP_TPM_VERSION, STR_VAL_TPM_VERSION),
      Text(STR_TPM_HINT, STR_EMPTY, STR_EMPTY),
      CheckBox(0x2116, STR_Q_MEASURED_BOOT, STR_Q_MEASURED_BOOT_HELP, DO, DO_MEASURED_BOOT, true),
      OneOf(0x2110, STR_TPM_DEVICE, STR_TPM_DEVICE_HELP, TPM, TPM_DEVICE, EFI_IFR_FLAG_RESET_REQUIRED),
        Option(STR_HIDDEN_OPTION, 0), Option(STR_AVAILABLE, 1, DEFAULT),
      End(),
      GrayOutIfEq(0x2110, 0),
        CheckBox(0x2111, STR_TPM_STATE, STR_TPM_STATE_HELP, TPM, TPM_STATE, true),
        OneOf(0x2112, STR_CLEAR_TPM, STR_CLEAR_TPM_HELP, TPM, TPM_CLEAR),
          Option(STR_NO, 0, DEFAULT), Option(STR_ON_NEXT_BOOT, 1),
        End(),
        CheckBox(0x2114, STR_Q_PHYSICAL_PRESENCE, STR_Q_PHYSICAL_PRESENCE_HELP, DO, DO_PHYSICAL_PRESENCE, true),
        CheckBox(0x2115, STR_Q_TPM_RESET, STR_Q_TPM_RESET_HELP, DO, DO_TPM_RESET, false),
        OneOf(0x2113, STR_TPM_ACTIVATION_POLICY, STR_TPM_ACTIVATION_POLICY_HELP, TPM, TPM_POLICY),
          Option(STR_ALLOW_USER_TO_REJECT, 0, DEFAULT), Option(STR_NO_PROMPTS, 1),
        End(),
      End(),
    End(),

    FormBegin(form::HDD_UTILITIES, STR_FORM_HDD_UTILITIES),
      Ref(0x6204, STR_FORM_DRIVE_PASSWORD, STR_SELECT_DRIVE_HELP, form::SELECT_DRIVE_PASSWORD),
      Ref(0x6205, STR_FORM_DRIVE_ERASE, STR_SELECT_DRIVE_ERASE_HELP, form::SELECT_DRIVE_ERASE),
      CheckBox(0x2121, STR_Q_MBR_SECURITY, STR_Q_MBR_SECURITY_HELP, DO, DO_GPT_GUARD, false),
      CheckBox(0x2122, STR_Q_PLATFORM_MANAGEMENT, STR_Q_PLATFORM_MANAGEMENT_HELP, DO, DO_REMOTE_MANAGEMENT, false),
    End(),

    FormBegin(form::RESTORE_SECURITY, STR_FORM_RESTORE_SECURITY),
      Text(STR_RESTORE_SECURITY_ASK, STR_EMPTY, STR_EMPTY),
      Action(question::RESTORE_SECURITY_YES, STR_YES, STR_CONFIRM_YES_HELP),
      Ref(0x6206, STR_NO, STR_NO_RESTORE_SECURITY_HELP, form::PASSWORD_SETTINGS),
    End(),

    FormBegin(form::SELECT_DRIVE_PASSWORD, STR_FORM_SELECT_DRIVE),
      Ref(0x6207, STR_DRIVE_1, STR_DRIVE_1_HELP, form::DRIVE_PASSWORD),
      Ref(0x6208, STR_DRIVE_2, STR_DRIVE_2_HELP, form::DRIVE_PASSWORD),
    End(),

    FormBegin(form::DRIVE_PASSWORD, STR_FORM_DRIVE_PASSWORD),
      Text(STR_DRIVE_PASSWORD_HINT, STR_EMPTY, STR_EMPTY),
      Action(question::SET_DRIVE_PASSWORD, STR_SET_DRIVE_PASSWORD, STR_SET_DRIVE_PASSWORD_HELP),
      Action(question::CHANGE_DRIVE_PASSWORD, STR_CHANGE_DRIVE_PASSWORD, STR_CHANGE_DRIVE_PASSWORD_HELP),
      CheckBox(0x2120, STR_SAVE_MASTER_PASSWORD, STR_SAVE_MASTER_PASSWORD_HELP, store::DRIVE_OPTIONS, 0, false),
    End(),

    FormBegin(form::SELECT_DRIVE_ERASE, STR_FORM_SELECT_DRIVE),
      Ref(0x6209, STR_DRIVE_1, STR_DRIVE_1_HELP, form::DRIVE_ERASE),
      Ref(0x620A, STR_DRIVE_2, STR_DRIVE_2_HELP, form::DRIVE_ERASE),
    End(),

    FormBegin(form::DRIVE_ERASE, STR_FORM_DRIVE_ERASE),
      Text(STR_ERASE_HINT, STR_EMPTY, STR_EMPTY),
      Action(question::SECURE_ERASE, STR_SECURE_ERASE, STR_SECURE_ERASE_HELP),
    End(),
    End(),
};

}  // namespace

// The table has internal linkage, so other files reach it only through this record. The count must
// be taken here, where the full array type is visible; sizeof on the Items pointer would not give
// it.
const FORM_SET_DATA gSecurityFormSet = {&gSetupSecurityFormSetGuid, kSecurity, sizeof(kSecurity) / sizeof(kSecurity[0])};
