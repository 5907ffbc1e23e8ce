// Sequencer's string table and its assembly into HII package bytes.
#include "bootorder/sequencer_strings.h"

#include "platform/strings.h"

namespace {

// Shared by every language.
constexpr const CHAR16 *kEmpty = u"";
constexpr const CHAR16 *kSeparator = u"         ---------------------------";
constexpr const CHAR16 *kUefi = u"UEFI";

}  // namespace

const SEQUENCER_LANGUAGE_STRINGS gSequencerStrings[SEQUENCER_LANGUAGE_COUNT] = {
    {"en-US",
     {u"English", u"         Enable legacy boot, save settings & exit, then return to setup.",
      u"Uefi - ZQTODO to select proper string", kEmpty, kSeparator, u"  (Disabled)"}},
    {"da-DA",
     {u"Dansk",
      u"         Aktivér ældre opstart, gem indstillingerne og afslut, og vend derefter tilbage til opsætningen.",
      kUefi, kEmpty, kSeparator, u"  (Deaktiveret)"}},
    {"de-DE",
     {u"Deutsch",
      u"         Legacy-Start aktivieren, Einstellungen speichern und beenden, dann zum Setup zurückkehren.", kUefi,
      kEmpty, kSeparator, u"  (Deaktiviert)"}},
    {"es-ES",
     {u"Español",
      u"         Habilite el arranque heredado, guarde la configuración y salga; luego vuelva a la configuración.",
      kUefi, kEmpty, kSeparator, u"  (Desactivado)"}},
    {"fi-FI",
     {u"Suomi",
      u"         Ota vanha käynnistystila käyttöön, tallenna asetukset ja poistu, palaa sitten asetuksiin.", kUefi,
      kEmpty, kSeparator, u"  (Poistettu käytöstä)"}},
    {"fr-FR",
     {u"Français",
      u"         Activez le démarrage hérité, enregistrez les paramètres et quittez, puis revenez à la configuration.",
      kUefi, kEmpty, kSeparator, u"  (Désactivé)"}},
    {"it-IT",
     {u"Italiano",
      u"         Abilitare l'avvio legacy, salvare le impostazioni e uscire, quindi tornare alla configurazione.",
      kUefi, kEmpty, kSeparator, u"  (Disattivato)"}},
    {"ja-JA",
     {u"日本語", u"         レガシーブートを有効にし、設定を保存して終了してから、セットアップに戻ってください。", kUefi,
      kEmpty, kSeparator, u"  (無効)"}},
    {"nl-BE",
     {u"Nederlands",
      u"         Schakel legacy opstarten in, sla de instellingen op en sluit af, en keer daarna terug naar de setup.",
      kUefi, kEmpty, kSeparator, u"  (Uitgeschakeld)"}},
    {"no-NO",
     {u"Norsk",
      u"         Aktiver eldre oppstart, lagre innstillingene og avslutt, og gå deretter tilbake til oppsettet.",
      kUefi, kEmpty, kSeparator, u"  (Deaktivert)"}},
    {"pt-PT",
     {u"Português", u"         Ative o arranque legado, guarde as definições e saia; depois regresse à configuração.",
      kUefi, kEmpty, kSeparator, u"  (Desativado)"}},
    {"sv-SV",
     {u"Svenska",
      u"         Aktivera äldre start, spara inställningarna och avsluta, och gå sedan tillbaka till inställningarna.",
      kUefi, kEmpty, kSeparator, u"  (Inaktiverad)"}},
    {"zh-CN",
     {u"简体中文", u"         请启用传统引导，保存设置并退出，然后返回设置程序。", kUefi, kEmpty, kSeparator,
      u"  (已禁用)"}},
    {"zh-TW",
     {u"繁體中文", u"         請啟用傳統開機，儲存設定並結束，然後返回設定程式。", kUefi, kEmpty, kSeparator,
      u"  (已停用)"}},
    {"ru-RU",
     {u"Русский",
      u"         Включите устаревшую загрузку, сохраните настройки и выйдите, затем вернитесь в программу настройки.",
      u"Uefi - ZQTODO выбрать подходящую строку", kEmpty, kSeparator, u"  (Отключено)"}},
};

namespace {

UINTN AsciiBytes(const CHAR8 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return N + 1;
}

UINTN Ucs2Bytes(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

UINTN StringPackageSize(const SEQUENCER_LANGUAGE_STRINGS &L) {
  UINTN Size = HII_STRING_PACKAGE_FIXED_SIZE + AsciiBytes(L.Language);
  for (const CHAR16 *S : L.Strings) Size += 1 + Ucs2Bytes(S);
  return Size + 1;  // EFI_HII_SIBT_END
}

// Writes little-endian values at a byte cursor; the caller sized the buffer beforehand.
class ByteWriter {
 public:
  explicit ByteWriter(UINT8 *At) : At_(At) {}
  VOID U8(UINT8 V) { *At_++ = V; }
  VOID U16(UINT16 V) {
    WriteUnaligned16(At_, V);
    At_ += 2;
  }
  VOID U32(UINT32 V) {
    WriteUnaligned32(At_, V);
    At_ += 4;
  }
  VOID Bytes(const VOID *P, UINTN N) {
    CopyMem(At_, P, N);
    At_ += N;
  }
  VOID Ucs2(const CHAR16 *S) {
    do U16(static_cast<UINT16>(*S)); while (*S++ != 0);
  }
  VOID Skip(UINTN N) { At_ += N; }

 private:
  UINT8 *At_;
};

VOID WriteStringPackage(ByteWriter &W, const SEQUENCER_LANGUAGE_STRINGS &L) {
  const UINTN LanguageBytes = AsciiBytes(L.Language);
  const UINT32 HdrSize = static_cast<UINT32>(HII_STRING_PACKAGE_FIXED_SIZE + LanguageBytes);
  W.U32(HiiPackageWord(static_cast<UINT32>(StringPackageSize(L)), EFI_HII_PACKAGE_STRINGS));
  W.U32(HdrSize);
  W.U32(HdrSize);                           // the string blocks follow the header at once
  W.Skip(sizeof(CHAR16) * 16);              // LanguageWindow: unused, zero
  W.U16(SEQUENCER_STR_LANGUAGE_NAME);
  W.Bytes(L.Language, LanguageBytes);
  for (const CHAR16 *S : L.Strings) {
    W.U8(EFI_HII_SIBT_STRING_UCS2);
    W.Ucs2(S);
  }
  W.U8(EFI_HII_SIBT_END);
}

}  // namespace

EFI_STATUS BuildSequencerStringPackageList(PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (const SEQUENCER_LANGUAGE_STRINGS &L : gSequencerStrings) Total += StringPackageSize(L);

  PoolBuffer List;
  if (!List.Allocate(Total)) return EFI_OUT_OF_RESOURCES;  // zeroed: LanguageWindow stays 0
  ByteWriter W(List.Data());
  W.Bytes(&gSequencerStringPackageListGuid, sizeof(EFI_GUID));
  W.U32(static_cast<UINT32>(Total));
  for (const SEQUENCER_LANGUAGE_STRINGS &L : gSequencerStrings) WriteStringPackage(W, L);
  W.U32(HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
  *Out = static_cast<PoolBuffer &&>(List);
  return EFI_SUCCESS;
}
