/* The public header, compiled as C99: types, sizes and the ParameterCode
 * helpers as a C host sees them. */
#include <stddef.h>

#include "Nemlo.h"

typedef char hello_record_is_8_bytes[sizeof(HelloRecord) == 8 ? 1 : -1];
typedef char word0_at_offset_2[offsetof(HelloRecord, word0) == 2 ? 1 : -1];
typedef char word2_at_offset_6[offsetof(HelloRecord, word2) == 6 ? 1 : -1];
typedef char handle_is_pointer_sized[sizeof(DeviceHandle) == sizeof(void*) ? 1 : -1];

/* The exports as C sees them: taking their addresses checks every
 * declaration against the calling convention. */
typedef int32_t(NEMLO_CALL* OpenPortFn)(const char*, uint32_t, DeviceHandle*);

int32_t nemlo_c_parameter_code(uint32_t first, uint32_t count) { return NEMLO_PARAMETER_CODE(first, count); }

uint32_t nemlo_c_code_count(int32_t code) { return NEMLO_PARAMETER_CODE_COUNT(code); }

int nemlo_c_invalid_handle_is_all_ones(void) { return NEMLO_INVALID_HANDLE == (DeviceHandle)(~(uintptr_t)0); }

size_t nemlo_c_hello_size(void) { return sizeof(HelloRecord); }
