// A mail store in a temporary folder for the mail tests: every path
// setting of the mail subsystem points into it, the host is
// "quoll.example", and the settings start at their defaults.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mail/mail_index.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::mail::testing {

class MailTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& rel) const { return (root / rel).string(); }
    void write(const std::string& rel, const std::string& text) const;
    std::string read(const std::string& rel) const;
    // The delivery log, with every waiting line written.
    std::string log() const;
    bool exists(const std::string& rel) const { return std::filesystem::exists(root / rel); }
    // Files of a folder below the root, by name, sorted.
    std::vector<std::string> names(const std::string& rel) const;
    // A message file (rewound) with this text.
    std::FILE* message(const std::string& text) const;
    // A mailbox's index records (the header's count checked against them).
    std::vector<IndexRecord> index_of(const std::string& name, IndexHeader* header = nullptr) const;
    // The mailbox text with every separator's date made "DATE".
    std::string mailbox(const std::string& name) const;

    std::filesystem::path root;
    char* saved_host = nullptr;
};

} // namespace quoll::mail::testing
