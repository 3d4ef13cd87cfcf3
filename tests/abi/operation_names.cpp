// Prints every exported function the operation list and the extension
// interface give, one per line, as the Windows export list writes it: the
// name, "@" and the bytes its arguments take on 32-bit Windows (4 each).
// check_lists.sh holds every hand-kept list of exports against this.
#include <cstddef>
#include <cstdio>

#include "Nemlo.h"
#include "NemloExt.h"
#include "abi/operation_list.h"

namespace {

template <class R, class... A>
constexpr std::size_t argument_bytes(R (*)(A...)) {
    return 4 * sizeof...(A);
}

void print(const char* name, std::size_t bytes) { std::printf("%s@%zu\n", name, bytes); }

}  // namespace

int main() {
#define NEMLO_PRINT_OPERATION(name, Export, parameters, arguments)     \
    print("Nemlo_" #Export, argument_bytes(&Nemlo_##Export));          \
    print("Nemlo_FTDI_" #Export, argument_bytes(&Nemlo_FTDI_##Export));
    NEMLO_OPERATIONS(NEMLO_PRINT_OPERATION)
#undef NEMLO_PRINT_OPERATION
    print("NemloExt_Version", argument_bytes(&NemloExt_Version));
    print("NemloExt_LastError", argument_bytes(&NemloExt_LastError));
    print("NemloExt_DescribeError", argument_bytes(&NemloExt_DescribeError));
    print("NemloExt_ListPorts", argument_bytes(&NemloExt_ListPorts));
    print("NemloExt_UsbProvider", argument_bytes(&NemloExt_UsbProvider));
    print("NemloExt_WaitQuiet", argument_bytes(&NemloExt_WaitQuiet));
    print("NemloExt_FTDI_WaitQuiet", argument_bytes(&NemloExt_FTDI_WaitQuiet));
    return 0;
}
