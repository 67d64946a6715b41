// The one writer of vmxart's JSON documents (vmxart list --json and manifest.json): streamed into
// a string as they are made, in the layout the JSON library prints with an indent of two, which
// is what earlier runs wrote and what programs compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vmx::art {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{', false); }
    void end_object() { close('}'); }
    void begin_array() { open('[', true); }
    void end_array() { close(']'); }

    // A member of the object being written; its value follows. The library keeps an object's
    // members sorted by name, so they must be given in the byte order of their names; a name is
    // written as it is (printable ASCII but " and \).
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(std::uint64_t number);
    void value(std::int64_t number);
    void value(int number) { value(static_cast<std::int64_t>(number)); }
    void value(bool flag);

    template <typename Value>
    void member(std::string_view name, const Value& v) {
        key(name);
        value(v);
    }

  private:
    void open(char bracket, bool array);
    void close(char bracket);
    // Before a value: in an array, the separator and the indentation of an element.
    void start_value();
    void newline_and_indent(int depth);

    std::string& out_;
    int depth_ = 0;
    // One bit per open level: whether it is an array, and whether it holds anything yet.
    std::uint64_t arrays_ = 0;
    std::uint64_t filled_ = 0;
};

// A string as the JSON library escapes it with nothing but control characters escaped: quoted,
// " \ and the controls escaped, every ill-formed UTF-8 sequence (its longest start that could
// have been one, or a stray byte) replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vmx::art
