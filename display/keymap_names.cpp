// The key names a layout file may use: X11 names of the Latin-1 characters,
// valued by their codes, then the other keys in the front-end's own values.
#include "display/keymap.h"

#define CHARACTER_NAMES \
    {"space", 0x20}, {"exclam", 0x21}, {"quotedbl", 0x22}, {"numbersign", 0x23}, \
    {"dollar", 0x24}, {"percent", 0x25}, {"ampersand", 0x26}, {"apostrophe", 0x27}, \
    {"parenleft", 0x28}, {"parenright", 0x29}, {"asterisk", 0x2A}, {"plus", 0x2B}, \
    {"comma", 0x2C}, {"minus", 0x2D}, {"period", 0x2E}, {"slash", 0x2F}, {"0", 0x30}, \
    {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34}, {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, \
    {"8", 0x38}, {"9", 0x39}, {"colon", 0x3A}, {"semicolon", 0x3B}, {"less", 0x3C}, \
    {"equal", 0x3D}, {"greater", 0x3E}, {"question", 0x3F}, {"at", 0x40}, {"A", 0x41}, \
    {"B", 0x42}, {"C", 0x43}, {"D", 0x44}, {"E", 0x45}, {"F", 0x46}, {"G", 0x47}, {"H", 0x48}, \
    {"I", 0x49}, {"J", 0x4A}, {"K", 0x4B}, {"L", 0x4C}, {"M", 0x4D}, {"N", 0x4E}, {"O", 0x4F}, \
    {"P", 0x50}, {"Q", 0x51}, {"R", 0x52}, {"S", 0x53}, {"T", 0x54}, {"U", 0x55}, {"V", 0x56}, \
    {"W", 0x57}, {"X", 0x58}, {"Y", 0x59}, {"Z", 0x5A}, {"bracketleft", 0x5B}, \
    {"backslash", 0x5C}, {"bracketright", 0x5D}, {"asciicircum", 0x5E}, {"underscore", 0x5F}, \
    {"grave", 0x60}, {"a", 0x61}, {"b", 0x62}, {"c", 0x63}, {"d", 0x64}, {"e", 0x65}, \
    {"f", 0x66}, {"g", 0x67}, {"h", 0x68}, {"i", 0x69}, {"j", 0x6A}, {"k", 0x6B}, {"l", 0x6C}, \
    {"m", 0x6D}, {"n", 0x6E}, {"o", 0x6F}, {"p", 0x70}, {"q", 0x71}, {"r", 0x72}, {"s", 0x73}, \
    {"t", 0x74}, {"u", 0x75}, {"v", 0x76}, {"w", 0x77}, {"x", 0x78}, {"y", 0x79}, {"z", 0x7A}, \
    {"braceleft", 0x7B}, {"bar", 0x7C}, {"braceright", 0x7D}, {"asciitilde", 0x7E}, \
    {"nobreakspace", 0xA0}, {"exclamdown", 0xA1}, {"cent", 0xA2}, {"sterling", 0xA3}, \
    {"currency", 0xA4}, {"yen", 0xA5}, {"brokenbar", 0xA6}, {"section", 0xA7}, \
    {"diaeresis", 0xA8}, {"copyright", 0xA9}, {"ordfeminine", 0xAA}, {"guillemotleft", 0xAB}, \
    {"notsign", 0xAC}, {"hyphen", 0xAD}, {"registered", 0xAE}, {"macron", 0xAF}, \
    {"degree", 0xB0}, {"plusminus", 0xB1}, {"twosuperior", 0xB2}, {"threesuperior", 0xB3}, \
    {"acute", 0xB4}, {"mu", 0xB5}, {"paragraph", 0xB6}, {"periodcentered", 0xB7}, \
    {"cedilla", 0xB8}, {"onesuperior", 0xB9}, {"masculine", 0xBA}, {"guillemotright", 0xBB}, \
    {"onequarter", 0xBC}, {"onehalf", 0xBD}, {"threequarters", 0xBE}, {"questiondown", 0xBF}, \
    {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acircumflex", 0xC2}, {"Atilde", 0xC3}, \
    {"Adiaeresis", 0xC4}, {"Aring", 0xC5}, {"AE", 0xC6}, {"Ccedilla", 0xC7}, {"Egrave", 0xC8}, \
    {"Eacute", 0xC9}, {"Ecircumflex", 0xCA}, {"Ediaeresis", 0xCB}, {"Igrave", 0xCC}, \
    {"Iacute", 0xCD}, {"Icircumflex", 0xCE}, {"Idiaeresis", 0xCF}, {"ETH", 0xD0}, {"Eth", 0xD0}, \
    {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocircumflex", 0xD4}, \
    {"Otilde", 0xD5}, {"Odiaeresis", 0xD6}, {"multiply", 0xD7}, {"Ooblique", 0xD8}, \
    {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucircumflex", 0xDB}, \
    {"Udiaeresis", 0xDC}, {"Yacute", 0xDD}, {"THORN", 0xDE}, {"Thorn", 0xDE}, {"ssharp", 0xDF}, \
    {"agrave", 0xE0}, {"aacute", 0xE1}, {"acircumflex", 0xE2}, {"atilde", 0xE3}, \
    {"adiaeresis", 0xE4}, {"aring", 0xE5}, {"ae", 0xE6}, {"ccedilla", 0xE7}, {"egrave", 0xE8}, \
    {"eacute", 0xE9}, {"ecircumflex", 0xEA}, {"ediaeresis", 0xEB}, {"igrave", 0xEC}, \
    {"iacute", 0xED}, {"icircumflex", 0xEE}, {"idiaeresis", 0xEF}, {"eth", 0xF0}, \
    {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocircumflex", 0xF4}, \
    {"otilde", 0xF5}, {"odiaeresis", 0xF6}, {"division", 0xF7}, {"oslash", 0xF8}, \
    {"ooblique", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucircumflex", 0xFB}, \
    {"udiaeresis", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"ydiaeresis", 0xFF},

const KeysymName sdl_key_names[] = {
    CHARACTER_NAMES
    // SDL 1.2 key values
    {"EuroSign", 321}, {"Control_L", 306}, {"Control_R", 305}, {"Alt_L", 308}, {"Alt_R", 307},
    {"Caps_Lock", 301}, {"Meta_L", 310}, {"Meta_R", 309}, {"Shift_L", 304}, {"Shift_R", 303},
    {"Super_L", 311}, {"Super_R", 312}, {"BackSpace", 8}, {"Tab", 9}, {"Return", 13},
    {"Right", 275}, {"Left", 276}, {"Up", 273}, {"Down", 274}, {"Page_Down", 281},
    {"Page_Up", 280}, {"Insert", 277}, {"Delete", 127}, {"Home", 278}, {"End", 279},
    {"Scroll_Lock", 302}, {"F1", 282}, {"F2", 283}, {"F3", 284}, {"F4", 285}, {"F5", 286},
    {"F6", 287}, {"F7", 288}, {"F8", 289}, {"F9", 290}, {"F10", 291}, {"F11", 292},
    {"F12", 293}, {"F13", 294}, {"F14", 295}, {"F15", 296}, {"Sys_Req", 317}, {"KP_0", 256},
    {"KP_1", 257}, {"KP_2", 258}, {"KP_3", 259}, {"KP_4", 260}, {"KP_5", 261}, {"KP_6", 262},
    {"KP_7", 263}, {"KP_8", 264}, {"KP_9", 265}, {"KP_Add", 270}, {"KP_Decimal", 266},
    {"KP_Divide", 267}, {"KP_Enter", 271}, {"KP_Equal", 272}, {"KP_Multiply", 268},
    {"KP_Subtract", 269}, {"help", 315}, {"Menu", 319}, {"Power", 320}, {"Print", 316},
    {"Mode_switch", 313}, {"Multi_Key", 314}, {"Num_Lock", 300}, {"Pause", 19}, {"Escape", 27},
    {nullptr, 0},
};

const KeysymName vnc_key_names[] = {
    CHARACTER_NAMES
    // X11 keysyms
    {"EuroSign", 0x20AC}, {"ISO_Level3_Shift", 0xFE03}, {"Control_L", 0xFFE3},
    {"Control_R", 0xFFE4}, {"Alt_L", 0xFFE9}, {"Alt_R", 0xFFEA}, {"Caps_Lock", 0xFFE5},
    {"Meta_L", 0xFFE7}, {"Meta_R", 0xFFE8}, {"Shift_L", 0xFFE1}, {"Shift_R", 0xFFE2},
    {"Super_L", 0xFFEB}, {"Super_R", 0xFFEC}, {"BackSpace", 0xFF08}, {"Tab", 0xFF09},
    {"Return", 0xFF0D}, {"Right", 0xFF53}, {"Left", 0xFF51}, {"Up", 0xFF52}, {"Down", 0xFF54},
    {"Page_Down", 0xFF56}, {"Page_Up", 0xFF55}, {"Insert", 0xFF63}, {"Delete", 0xFFFF},
    {"Home", 0xFF50}, {"End", 0xFF57}, {"Scroll_Lock", 0xFF14}, {"KP_Home", 0xFF95},
    {"KP_Left", 0xFF96}, {"KP_Up", 0xFF97}, {"KP_Right", 0xFF98}, {"KP_Down", 0xFF99},
    {"KP_Prior", 0xFF9A}, {"KP_Page_Up", 0xFF9A}, {"KP_Next", 0xFF9B}, {"KP_Page_Down", 0xFF9B},
    {"KP_End", 0xFF9C}, {"KP_Begin", 0xFF9D}, {"KP_Insert", 0xFF9E}, {"KP_Delete", 0xFF9F},
    {"F1", 0xFFBE}, {"F2", 0xFFBF}, {"F3", 0xFFC0}, {"F4", 0xFFC1}, {"F5", 0xFFC2},
    {"F6", 0xFFC3}, {"F7", 0xFFC4}, {"F8", 0xFFC5}, {"F9", 0xFFC6}, {"F10", 0xFFC7},
    {"F11", 0xFFC8}, {"F12", 0xFFC9}, {"F13", 0xFFCA}, {"F14", 0xFFCB}, {"F15", 0xFFCC},
    {"Sys_Req", 0xFF15}, {"KP_0", 0xFFB0}, {"KP_1", 0xFFB1}, {"KP_2", 0xFFB2}, {"KP_3", 0xFFB3},
    {"KP_4", 0xFFB4}, {"KP_5", 0xFFB5}, {"KP_6", 0xFFB6}, {"KP_7", 0xFFB7}, {"KP_8", 0xFFB8},
    {"KP_9", 0xFFB9}, {"KP_Add", 0xFFAB}, {"KP_Separator", 0xFFAC}, {"KP_Decimal", 0xFFAE},
    {"KP_Divide", 0xFFAF}, {"KP_Enter", 0xFF8D}, {"KP_Equal", 0xFFBD}, {"KP_Multiply", 0xFFAA},
    {"KP_Subtract", 0xFFAD}, {"help", 0xFF6A}, {"Menu", 0xFF67}, {"Print", 0xFF61},
    {"Mode_switch", 0xFF7E}, {"Num_Lock", 0xFF7F}, {"Pause", 0xFF13}, {"Escape", 0xFF1B},
    {"dead_grave", 0xFE50}, {"dead_acute", 0xFE51}, {"dead_circumflex", 0xFE52},
    {"dead_tilde", 0xFE53}, {"dead_macron", 0xFE54}, {"dead_breve", 0xFE55},
    {"dead_abovedot", 0xFE56}, {"dead_diaeresis", 0xFE57}, {"dead_abovering", 0xFE58},
    {"dead_doubleacute", 0xFE59}, {"dead_caron", 0xFE5A}, {"dead_cedilla", 0xFE5B},
    {"dead_ogonek", 0xFE5C}, {"dead_iota", 0xFE5D}, {"dead_voiced_sound", 0xFE5E},
    {"dead_semivoiced_sound", 0xFE5F}, {"dead_belowdot", 0xFE60}, {"dead_hook", 0xFE61},
    {"dead_horn", 0xFE62}, {"BackApostrophe", 0xFF21}, {"Muhenkan", 0xFF22},
    {"Katakana", 0xFF27}, {"Hankaku", 0xFF29}, {"Zenkaku_Hankaku", 0xFF2A},
    {"Henkan_Mode_Real", 0xFF23}, {"Henkan_Mode_Ultra", 0xFF3E}, {"backslash_ja", 0xFFA5},
    {"Katakana_Real", 0xFF25}, {"Eisu_toggle", 0xFF30},
    {nullptr, 0},
};

static_assert(sizeof(sdl_key_names) / sizeof(sdl_key_names[0]) == 263 + 1);
static_assert(sizeof(vnc_key_names) / sizeof(vnc_key_names[0]) == 305 + 1);
