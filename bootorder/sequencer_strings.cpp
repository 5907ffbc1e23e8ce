// Sequencer's string table and its assembly into HII package bytes.
#include "bootorder/sequencer_strings.h"

#include "platform/hii_string_package.h"

#include "platform/strings.h"

namespace {

// Shared by every language.
constexpr const CHAR16 *kEmpty = u"";
constexpr const CHAR16 *kSeparator = u"         ---------------------------";
// The text of string ID 3 for each language except en-US and ru-RU, which carry their own.
constexpr const CHAR16 *kUefi = u"UEFI";

}  // namespace

// Position alone ties a text to its ID: Strings[0] is ID 1 and Strings[5] is ID 6, so the order
// must match the SEQUENCER_STR constants in each language. The array bounds are fixed by the
// header: one initializer too many does not compile, but one too few does, and leaves a null
// pointer in the last place. A new language or string therefore needs its count constant raised
// together with the table.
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

// Callback that returns the text of one ID for the language entry passed as Context. IDs start at
// 1 and the array at 0, so ID 4 reads Strings[3]. Id is not checked and must lie in 1 to
// SEQUENCER_STRING_COUNT; the cast relies on Context being an element of gSequencerStrings.
const CHAR16 *SequencerText(const VOID *Context, UINTN Id) {
  return static_cast<const SEQUENCER_LANGUAGE_STRINGS *>(Context)->Strings[Id - 1];
}

}  // namespace

EFI_STATUS BuildSequencerStringPackageList(PoolBuffer *Out) {
  // These descriptors live on the stack for this call only. They point into the static table, so
  // no text is copied here.
  HII_STRING_SOURCE Sources[SEQUENCER_LANGUAGE_COUNT];
  // Each source pairs SequencerText with its own table entry as context, which lets one callback
  // serve all languages. Sources keep the table's order, so en-US comes first.
  for (UINTN i = 0; i < SEQUENCER_LANGUAGE_COUNT; ++i)
    Sources[i] = {gSequencerStrings[i].Language, SEQUENCER_STR_LANGUAGE_NAME, SEQUENCER_STRING_COUNT, &SequencerText,
                  &gSequencerStrings[i]};
  // The builder's status is returned unchanged, so callers must test it before they use Out.
  return BuildHiiStringPackageList(gSequencerStringPackageListGuid, Sources, SEQUENCER_LANGUAGE_COUNT, Out);
}
