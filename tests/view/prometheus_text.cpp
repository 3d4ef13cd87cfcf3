#include "prometheus_text.h"

#include <cstdlib>
#include <set>

namespace nemlo::view::prometheus {

namespace {

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

bool valid_name(const std::string& name) {
    if (name.empty() || !name_start(name[0])) return false;
    for (const char c : name) {
        if (!name_char(c)) return false;
    }
    return true;
}

bool parse_number(const std::string& text, double& out) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

}  // namespace

Parsed parse(const std::string& text) {
    Parsed out;
    std::set<std::string> sampled;
    if (!text.empty() && text.back() != '\n') {
        out.error = "the text does not end in a newline";
        return out;
    }
    std::size_t pos = 0;
    int line_number = 0;
    auto fail = [&](const std::string& why) {
        out.error = "line " + std::to_string(line_number) + ": " + why;
        return out;
    };
    while (pos < text.size()) {
        ++line_number;
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (line.rfind("# TYPE ", 0) == 0) {
                const std::string rest = line.substr(7);
                const std::size_t sp = rest.find(' ');
                if (sp == std::string::npos) return fail("TYPE without a type");
                const std::string name = rest.substr(0, sp);
                const std::string type = rest.substr(sp + 1);
                if (!valid_name(name)) return fail("bad family name " + name);
                static const std::set<std::string> types{"counter", "gauge", "histogram", "summary", "untyped"};
                if (types.count(type) == 0) return fail("unknown type " + type);
                if (out.types.count(name) != 0) return fail("second TYPE for " + name);
                if (sampled.count(name) != 0) return fail("TYPE for " + name + " after its samples");
                out.types[name] = type;
            } else if (line.rfind("# HELP ", 0) == 0) {
                const std::string rest = line.substr(7);
                if (!valid_name(rest.substr(0, rest.find(' ')))) return fail("bad HELP name");
            }
            continue;
        }
        Sample s;
        std::size_t i = 0;
        while (i < line.size() && name_char(line[i])) ++i;
        s.name = line.substr(0, i);
        if (!valid_name(s.name)) return fail("bad metric name");
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const std::size_t start = i;
                while (i < line.size() && name_char(line[i])) ++i;
                const std::string label = line.substr(start, i - start);
                if (!valid_name(label) || label.rfind("__", 0) == 0) return fail("bad label name " + label);
                if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return fail("label without =\"");
                i += 2;
                std::string value;
                for (;;) {
                    if (i >= line.size()) return fail("unterminated label value");
                    const char c = line[i++];
                    if (c == '"') break;
                    if (c != '\\') {
                        value += c;
                        continue;
                    }
                    if (i >= line.size()) return fail("unterminated escape");
                    const char e = line[i++];
                    if (e == 'n') {
                        value += '\n';
                    } else if (e == '\\' || e == '"') {
                        value += e;
                    } else {
                        return fail("bad escape in a label value");
                    }
                }
                if (s.labels.count(label) != 0) return fail("label " + label + " twice");
                s.labels[label] = value;
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size()) return fail("unterminated labels");
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return fail("no value");
        const std::string rest = line.substr(i + 1);
        const std::size_t sp = rest.find(' ');
        if (!parse_number(rest.substr(0, sp), s.value)) return fail("bad value " + rest);
        if (sp != std::string::npos) {
            double timestamp = 0;
            if (!parse_number(rest.substr(sp + 1), timestamp)) return fail("bad timestamp");
        }
        if (out.types.count(s.name) == 0) return fail("sample " + s.name + " before its TYPE");
        sampled.insert(s.name);
        out.samples.push_back(std::move(s));
    }
    return out;
}

}  // namespace nemlo::view::prometheus
