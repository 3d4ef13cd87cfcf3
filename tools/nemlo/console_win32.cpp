#include "console.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wide_text_win32.h"

namespace nemlo::cli {

namespace {

UINT g_output_code_page = 0;
UINT g_input_code_page = 0;

// The code pages belong to the console, which outlives the tool: the
// shell gets its own back.
void restore_code_pages() {
    if (g_output_code_page != 0) (void)::SetConsoleOutputCP(g_output_code_page);
    if (g_input_code_page != 0) (void)::SetConsoleCP(g_input_code_page);
}

DWORD g_error_mode = 0;
bool g_error_mode_changed = false;

void restore_error_mode() {
    if (g_error_mode_changed) (void)::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), g_error_mode);
}

}  // namespace

bool stderr_takes_escapes() {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(error, &mode) == FALSE) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // An older console would show the escape as text: it gets no redraws.
    if (::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == FALSE) return false;
    if (!g_error_mode_changed) {
        g_error_mode = mode;
        g_error_mode_changed = true;
        (void)std::atexit(restore_error_mode);
    }
    return true;
}

void use_utf8_console(int& argc, char**& argv) {
    // Nothing to set where there is no console (output to a file or pipe).
    g_output_code_page = ::GetConsoleOutputCP();
    g_input_code_page = ::GetConsoleCP();
    if (g_output_code_page != 0 || g_input_code_page != 0) {
        (void)::SetConsoleOutputCP(CP_UTF8);
        (void)::SetConsoleCP(CP_UTF8);
        (void)std::atexit(restore_code_pages);
    }
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr || count <= 0) return;
    // Kept for the whole run, as the C run-time's own argv is.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    texts.clear();
    for (int i = 0; i < count; ++i) texts.push_back(common::utf8_text(wide[i]));
    ::LocalFree(wide);
    pointers.clear();
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace nemlo::cli
