// measure: the C example's program with nemlo.hpp: identify a Nemlo sensor on
// a serial port, take measurements and read a parameter code.
//
//   measure-cpp PORT [COUNT]      e.g. measure-cpp /dev/ttyUSB0 3
#include <cstdio>
#include <cstdlib>
#include <nemlo.hpp>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s PORT [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc == 3 ? std::atoi(argv[2]) : 1;
    auto sensor = nemlo::SerialConnection::open(argv[1], 9600);
    if (!sensor) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const auto hello = sensor->hello(1);
    if (!hello) {
        std::fprintf(stderr, "no hello from the sensor\n");
        return 1;
    }
    std::printf("hello %02X %02X %04X %04X %04X\n", hello->byte0, hello->byte1, hello->word0, hello->word1,
                hello->word2);
    for (int i = 0; i < count; ++i) {
        const auto value = sensor->measure(1);
        if (!value) {
            std::fprintf(stderr, "measurement %d failed\n", i + 1);
            return 1;
        }
        std::printf("%u\n", static_cast<unsigned>(*value));
    }
    // Two parameter bytes from index 0x10, as one value.
    constexpr std::int32_t kCode = nemlo::parameter_code(0x10, 2);
    if (const auto parameter = sensor->read_parameter(1, kCode)) {
        std::printf("parameter 0x%02X: 0x%04X\n", nemlo::first_index(kCode), static_cast<unsigned>(*parameter));
    } else {
        std::fprintf(stderr, "parameter read failed\n");
        return 1;
    }
    return 0;  // the port closes with `sensor`
}
