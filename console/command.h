// The command interpreter: command tables, parsing and the setting helpers.
#pragma once

#include <cstdint>

namespace quoll::console {

using CommandHandler = int (*)(int argc, char** argv, void* context);

struct CommandEntry {
    const char* name;        // null ends the table
    CommandHandler handler;
    std::uint16_t stack_size; // 0: runs inside the caller
    std::int16_t min_args;   // counting the command word
    const char* usage;
};

constexpr int MAX_ARGS = 20;

int command_parse(const CommandEntry* table, char* line, void* context);
// Runs a handler as a new process of that name and stack size with owned
// copies of the words, as a row with a stack size runs; 0 when the process
// was made, 1 when not.
int command_spawn_as(const char* name, unsigned stack_words, CommandHandler handler, int argc, char** argv,
                     void* context);
// A table's names five to a line, 15 columns apart, in lines of 75
// characters, the last one too when it is partly filled.
void print_command_names(const CommandEntry* table);
int subcommand_dispatch(const CommandEntry* table, int argc, char** argv, void* context);

int setting_bool(std::uint16_t* variable, const char* label, int argc, char** argv);
int setting_bool(int* variable, const char* label, int argc, char** argv);
int setting_long(std::int32_t* variable, const char* label, int argc, char** argv);
int setting_uint(std::uint16_t* variable, const char* label, int argc, char** argv);
int setting_int(std::int16_t* variable, const char* label, int argc, char** argv);
int setting_int_range(std::int16_t* variable, const char* label, int argc, char** argv, int minimum, int maximum);
int setting_iface_flag(int argc, const char* iface_name, std::uint32_t mask, const char* word);

struct BooleanWord {
    const char* word;
    int value;
};
// The words the boolean settings accept, in the order "Valid options:" lists them.
extern const BooleanWord boolean_words[14];

// 1, 0, or -1 for a word that is not one of the boolean words.
int boolean_word(const char* word);

// Unescapes a quoted word in place, starting after its opening quote; returns
// the position after the closing quote (or the line's end), or null when the
// line ends in a lone backslash.
char* quoted_word(char* word);
// Leading blanks, optional sign, digits; anything else ends; none gives 0.
long decimal_value(const char* text);

extern int option_index;
extern char* option_argument;
int option_scan(int argc, char** argv, const char* options);

struct ParamName {
    int code; // -1 ends the table
    const char* name;
};
extern const ParamName param_names[];

int param_code(const char* name);
const char* param_name(int code);

// Interfaces are looked up through this hook until the interface table lands.
struct SettingHooks {
    // Returns a pointer to the flag word of the named interface, or null.
    std::uint32_t* (*iface_flags)(const char* name) = nullptr;
    // Calls f for every interface's name and flag word.
    void (*iface_each)(void (*f)(const char* name, std::uint32_t flags, void* arg), void* arg) = nullptr;
};
extern SettingHooks setting_hooks;

} // namespace quoll::console
