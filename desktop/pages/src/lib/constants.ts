// Constants shared by the pages.

export const DEFAULT_HOTKEY = "Ctrl+Shift+Space";

export const IS_MAC: boolean = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

export const AI_MODEL_PHRASE = "the local AI model";

export const AUDIO_EXTENSIONS = ["wav", "mp3", "m4a", "aac", "flac", "ogg"];

export interface LanguageChoice {
  code: string;
  label: string;
}

export const SPEECH_LANGUAGES: LanguageChoice[] = [
  ["auto", "Auto-detect"],
  ["en-US", "English (US)"],
  ["en-GB", "English (UK)"],
  ["es-ES", "Español"],
  ["es-US", "Español (US)"],
  ["fr-FR", "Français"],
  ["fr-CA", "Français (Canada)"],
  ["de-DE", "Deutsch"],
  ["it-IT", "Italiano"],
  ["pt-PT", "Português"],
  ["pt-BR", "Português (Brasil)"],
  ["nl-NL", "Nederlands"],
  ["ru-RU", "Русский"],
  ["ja-JP", "日本語"],
  ["ko-KR", "한국어"],
  ["zh-CN", "中文"],
  ["hi-IN", "हिन्दी"],
  ["ar-AR", "العربية"],
  ["bg-BG", "Български"],
  ["cs-CZ", "Čeština"],
  ["da-DK", "Dansk"],
  ["el-GR", "Ελληνικά"],
  ["et-EE", "Eesti"],
  ["fi-FI", "Suomi"],
  ["he-IL", "עברית"],
  ["hr-HR", "Hrvatski"],
  ["hu-HU", "Magyar"],
  ["lt-LT", "Lietuvių"],
  ["lv-LV", "Latviešu"],
  ["nb-NO", "Norsk (bokmål)"],
  ["nn-NO", "Norsk (nynorsk)"],
  ["pl-PL", "Polski"],
  ["ro-RO", "Română"],
  ["sk-SK", "Slovenčina"],
  ["sl-SI", "Slovenščina"],
  ["sv-SE", "Svenska"],
  ["th-TH", "ไทย"],
  ["tr-TR", "Türkçe"],
  ["uk-UA", "Українська"],
  ["vi-VN", "Tiếng Việt"],
].map(([code, label]) => ({ code, label }));

export const SHORT_LANG_CODES: Record<string, string> = {
  en: "en-US",
  es: "es-ES",
  fr: "fr-FR",
  de: "de-DE",
  it: "it-IT",
  pt: "pt-PT",
  nl: "nl-NL",
  ru: "ru-RU",
  ja: "ja-JP",
  ko: "ko-KR",
  hi: "hi-IN",
  ar: "ar-AR",
};

export const TRANSLATE_LANGUAGES: LanguageChoice[] = [
  ["ar", "Arabic"],
  ["bn", "Bengali"],
  ["my", "Burmese"],
  ["yue", "Cantonese"],
  ["zh", "Chinese"],
  ["cs", "Czech"],
  ["nl", "Dutch"],
  ["en", "English"],
  ["tl", "Filipino"],
  ["fr", "French"],
  ["de", "German"],
  ["gu", "Gujarati"],
  ["he", "Hebrew"],
  ["hi", "Hindi"],
  ["id", "Indonesian"],
  ["it", "Italian"],
  ["ja", "Japanese"],
  ["kk", "Kazakh"],
  ["km", "Khmer"],
  ["ko", "Korean"],
  ["ms", "Malay"],
  ["mr", "Marathi"],
  ["mn", "Mongolian"],
  ["fa", "Persian"],
  ["pl", "Polish"],
  ["pt", "Portuguese"],
  ["ru", "Russian"],
  ["es", "Spanish"],
  ["ta", "Tamil"],
  ["te", "Telugu"],
  ["th", "Thai"],
  ["bo", "Tibetan"],
  ["zh-TW", "Traditional Chinese"],
  ["tr", "Turkish"],
  ["uk", "Ukrainian"],
  ["ur", "Urdu"],
  ["ug", "Uyghur"],
  ["vi", "Vietnamese"],
].map(([code, label]) => ({ code, label }));

export const HQ_VOICE_LANGS = [
  "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
  "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi",
];

export const BASIC_VOICE_LANGS = [
  "ar", "bn", "my", "yue", "zh", "cs", "nl", "en", "fr", "de", "gu", "he", "hi", "id", "it", "kk",
  "ko", "ms", "mr", "fa", "pl", "pt", "ru", "es", "ta", "te", "th", "zh-TW", "tr", "uk", "ur", "ug", "vi",
];

// The maker's web site, opened by the sidebar link.
export const MAKER_SITE_URL = "https://olvenmark.com";
export const MAKER_SITE_DOMAIN = "olvenmark.com";
