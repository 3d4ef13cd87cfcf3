// The public header from a C translation unit and from C++.
#include <gtest/gtest.h>

#include "Nemlo.h"

extern "C" {
int32_t nemlo_c_parameter_code(uint32_t first, uint32_t count);
uint32_t nemlo_c_code_count(int32_t code);
int nemlo_c_invalid_handle_is_all_ones(void);
size_t nemlo_c_hello_size(void);
}

TEST(PublicHeader, CompilesAsCAndAgreesWithCpp) {
    EXPECT_EQ(nemlo_c_parameter_code(0x10, 2), 0x0210);
    EXPECT_EQ(nemlo_c_parameter_code(0x1FF, 0x104), 0x04FF);  // each part keeps its low 8 bits
    EXPECT_EQ(nemlo_c_code_count(0x7F000300), 3u);
    EXPECT_EQ(nemlo_c_invalid_handle_is_all_ones(), 1);
    EXPECT_EQ(nemlo_c_hello_size(), sizeof(HelloRecord));
    EXPECT_EQ(sizeof(HelloRecord), 8u);
}
