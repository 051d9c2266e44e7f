// libFuzzer target for the settings file: the REGEDIT4 reader on arbitrary text (and the
// registry editor's exports), and the writer on arbitrary values the store may set. What is
// written must read back as the same values, and writing what was read must be a fixed point.
// Built and run by scripts/fuzz (clang, -fsanitize=fuzzer,address,undefined).

#include "platform/reg_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
        std::abort();
    }
}

// Every value of a reads back from b with the same type and bytes, and b has no other keys.
void CheckSameValues(const plat::RegFile& a, const plat::RegFile& b) {
    Check(a.Keys().size() == b.Keys().size());
    for (const plat::RegFileKey& key : a.Keys()) {
        const plat::RegFileKey* other = b.FindKey(key.path);
        Check(other != nullptr && other->path == key.path);
        Check(other->values.size() == key.values.size());
        for (const plat::RegFileValue& value : key.values) {
            const plat::RegFileValue* read = b.FindValue(key.path, value.name);
            Check(read != nullptr && read->name == value.name);
            Check(read->type == value.type && read->data == value.data);
        }
    }
}

// What was read, written and read again, is the same; writing it again gives the same text.
void CheckRoundTrip(const plat::RegFile& file) {
    const std::string written = file.Serialize();
    const auto again = plat::RegFile::Parse(written);
    Check(again.has_value());
    Check(again->SkippedLines().empty());
    CheckSameValues(file, *again);
    Check(again->Serialize() == written);
}

// A name as the store may write it: no zero byte, no line break.
std::string StorableName(FuzzedDataProvider& in, std::size_t maxLength) {
    std::string name = in.ConsumeRandomLengthString(maxLength);
    for (char& c : name)
        if (c == '\0' || c == '\n' || c == '\r')
            c = '_';
    return name;
}

void WriteValues(FuzzedDataProvider& in) {
    plat::RegFile file;
    const int count = in.ConsumeIntegralInRange(0, 16);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        const std::string key = "HKEY_CURRENT_USER\\" + StorableName(in, 40);
        const std::string name = StorableName(in, 24);
        const std::uint32_t type = in.ConsumeBool()
                                       ? in.ConsumeIntegralInRange<std::uint32_t>(0, 11)
                                       : in.ConsumeIntegral<std::uint32_t>();
        const std::vector<std::uint8_t> data =
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
        file.SetValue(key, name, type, data);
        const plat::RegFileValue* set = file.FindValue(key, name);
        Check(set != nullptr && set->type == type && set->data == data);
    }
    CheckRoundTrip(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reader: whatever it read, it writes so that it reads back the same.
    if (const auto file = plat::RegFile::Parse(text))
        CheckRoundTrip(*file);
    if (const auto exported = plat::RegFile::ParseExport(text))
        CheckRoundTrip(*exported);
    // The writer: values the store may set.
    FuzzedDataProvider in(data, size);
    WriteValues(in);
    return 0;
}
