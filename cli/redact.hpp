// Masks secrets in text before it leaves the program: every occurrence of a
// registered secret, in its plain form and in the escaped forms in which XML
// and JSON carry it, reads "********".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

class Redactor {
public:
    static constexpr std::string_view kMask = "********";

    // Registers a UTF-8 secret; an empty one is ignored.
    void add(std::string_view secret);
    bool empty() const { return forms_.empty(); }
    const std::vector<std::string>& secrets() const { return secrets_; }

    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> secrets_;
    std::vector<std::string> forms_;  // longest first
};

}  // namespace tarvik::cli
