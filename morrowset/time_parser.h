// morrowset's time parser, for the program and for the unit test and fuzz
// target that compile the program's source with its main renamed.
#pragma once

#include <stdint.h>

#include "platform/date.h"

// Separator patterns: entry i is the byte that must follow number i, or 0
// for any run of whitespace.
inline constexpr char kSingle[1] = {0};
inline constexpr char kDateTime[6] = {'-', '-', 0, ':', ':', 0};
inline constexpr char kTimeOfDay[3] = {':', ':', 0};

int32_t parse_num(const char *text, const char **end_out);
int32_t parse_nums(const char *text, const char *separators, int32_t count, int32_t *values,
                   const char **end_out);
CFDateRef CFDateCreateWithParsingArg(const char *text);
