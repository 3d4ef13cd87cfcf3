/* measure: identify a Nemlo sensor on a serial port and take measurements.
 *
 *   measure PORT [COUNT]      e.g. measure /dev/ttyUSB0 3
 *
 * Prints the hello record, then COUNT values (default 1), one a line.
 * Exits 1 when the port cannot be opened or the sensor does not answer. */
#include <Nemlo.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PORT [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc == 3 ? atoi(argv[2]) : 1;
    DeviceHandle port;
    if (!Nemlo_OpenPort(argv[1], 9600, &port)) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    int status = 0;
    HelloRecord hello;
    if (Nemlo_HelloCmd(port, 1, &hello)) {
        printf("hello %02X %02X %04X %04X %04X\n", hello.byte0, hello.byte1, hello.word0, hello.word1, hello.word2);
    } else {
        fprintf(stderr, "no hello from the sensor\n");
        status = 1;
    }
    for (int i = 0; i < count && status == 0; ++i) {
        uint16_t value;
        if (Nemlo_Measure(port, 1, &value)) {
            printf("%u\n", (unsigned)value);
        } else {
            fprintf(stderr, "measurement %d failed\n", i + 1);
            status = 1;
        }
    }
    Nemlo_ClosePort(port);
    return status;
}
