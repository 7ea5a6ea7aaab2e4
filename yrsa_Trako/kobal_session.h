#pragma once

// Kobal sessions and the controller queries that decide whether staging is possible at all: the server
// generation, the Kobal type and whether Kobal is enabled. The operations are members of secureKobal
// (secure_kobal.h); this header holds the process-wide generation cache and the generation table.

#include <cstdint>

// Generation types: the server generations, oldest first.
inline constexpr int32_t kGenerationPrePellow = 0;
inline constexpr int32_t kGenerationPellow = 1;
inline constexpr int32_t kGenerationQuorvin = 2;
inline constexpr int32_t kGenerationRastel = 3;
inline constexpr int32_t kGenerationSumbra = 4;
inline constexpr int32_t kGenerationTavik = 5;
inline constexpr int32_t kGenerationTarsel = 6;
inline constexpr int32_t kGenerationUldane = 7;

// The cached generation type; -1 until the library's initialisation asked the controller. Only that
// initialisation writes it; secureKobal::GetSystemGeneration reads it.
extern int32_t GenerationType;

// The generation type of a generation code (response data byte 5 of network function 0x30, command 0xBD), and the
// debug-log line that names it (null for the Pellow range, which has none).
struct SystemGenerationOfCode {
    int32_t type;
    const char* line;
};
SystemGenerationOfCode GenerationTypeForCode(uint8_t code);

// Asks the controller for its generation code once, in IPMIReqBuf, and returns the generation type with its log
// lines; a request that got no answer, a completion code other than 0 or an answer too short to hold the code
// counts as type 0 ("Get System Generation Failed"). Caches nothing: GetSystemGeneration and the library's initialisation decide what to do with it.
int32_t RequestSystemGeneration();
