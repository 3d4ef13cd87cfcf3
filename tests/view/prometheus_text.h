// A reader of the Prometheus text exposition format (version 0.0.4), strict
// enough to refuse what a scraper would: every sample's family typed before
// it, each family typed once, names and labels well-formed, label values
// escaped, numbers as Go's ParseFloat takes them, the text ending in a newline.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nemlo::view::prometheus {

using Labels = std::map<std::string, std::string>;

struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

struct Parsed {
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;  // family -> counter, gauge, ...
    std::string error;                         // empty when the text is valid
};

Parsed parse(const std::string& text);

}  // namespace nemlo::view::prometheus
