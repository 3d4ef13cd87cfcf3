// Runs saved inputs through the harness without libFuzzer.
//
//   nemlo_fuzz_replay --seeds DIR   every file in DIR is named after the
//                                   operation it drives ("usb_hello",
//                                   "usb_hello.retry") and must succeed;
//                                   every operation must have one
//   nemlo_fuzz_replay PATH...       runs each file (or each file in a
//                                   folder); only the harness's checks count
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& path) {
    std::vector<fs::path> files;
    if (fs::is_directory(path)) {
        // A folder's README.md says what its inputs are; it is none of them.
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    return files;
}

nemlo::fuzz::Outcome run_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return nemlo::fuzz::run_one(bytes.data(), bytes.size());
}

int check_seeds(const fs::path& folder) {
    int failures = 0;
    std::vector<bool> covered(nemlo::fuzz::kOperationCount, false);
    for (const auto& file : inputs_in(folder)) {
        const std::string stem = file.filename().string().substr(0, file.filename().string().find('.'));
        const auto outcome = run_file(file);
        const std::string ran = nemlo::fuzz::operation_name(outcome.operation);
        if (ran != stem || outcome.result != 1) {
            std::fprintf(stderr, "%s: ran %s, which returned %d\n", file.filename().c_str(), ran.c_str(),
                         static_cast<int>(outcome.result));
            ++failures;
        } else {
            covered[static_cast<std::size_t>(outcome.operation)] = true;
        }
    }
    for (int i = 0; i < nemlo::fuzz::kOperationCount; ++i) {
        if (!covered[static_cast<std::size_t>(i)]) {
            std::fprintf(stderr, "no seed succeeds in %s\n", nemlo::fuzz::operation_name(i));
            ++failures;
        }
    }
    std::printf("%s: %d failures\n", folder.c_str(), failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--seeds") return check_seeds(args[1]);
    if (args.empty()) {
        std::fprintf(stderr, "usage: nemlo_fuzz_replay --seeds DIR | PATH...\n");
        return 2;
    }
    int runs = 0;
    for (const auto& arg : args) {
        if (!fs::exists(arg)) {
            std::fprintf(stderr, "nemlo_fuzz_replay: %s: no such file or folder\n", arg.c_str());
            return 2;
        }
        for (const auto& file : inputs_in(arg)) {
            const auto outcome = run_file(file);
            std::printf("%s: %s -> %d\n", file.filename().c_str(), nemlo::fuzz::operation_name(outcome.operation),
                        static_cast<int>(outcome.result));
            ++runs;
        }
    }
    std::printf("%d inputs, no broken promise\n", runs);
    return 0;
}
