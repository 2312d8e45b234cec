// Row handlers of the x87 family (translate_x87.cpp) for the dispatch table:
// D8-DF, FWAIT (9B) and the 0F AE group. TARGET code only.
#pragma once
#include "x86/translate.h"

TranslateFn translate_x87, translate_fwait, translate_group_0fae;
