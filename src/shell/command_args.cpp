// Argument records shared by several commands.
#include "shell/command_args.hpp"

namespace korvane::shell {

// "enabled" must be present and readable as a boolean; if not, KORVANE_ASSIGN returns that
// failure, so the caller never receives a half-filled EnabledArgs.
Result<EnabledArgs> EnabledArgs::read(const Json& json) {
    // When ObjectReader::open fails, KORVANE_ASSIGN returns that failure before any field is read.
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    EnabledArgs args;
    KORVANE_ASSIGN(args.enabled, reader.get<bool>("enabled"));
    return args;
}

Result<NameArgs> NameArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    NameArgs args;
    KORVANE_ASSIGN(args.name, reader.get<std::string>("name"));
    return args;
}

Result<IdArgs> IdArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    IdArgs args;
    KORVANE_ASSIGN(args.id, reader.get<std::string>("id"));
    return args;
}

// The four fields are read in order, and the first one that fails ends the read. reader.done()
// runs only after all four have been taken.
Result<RuleArgs> RuleArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    RuleArgs args;
    KORVANE_ASSIGN(args.client_id, reader.get<std::string>("clientId"));
    KORVANE_ASSIGN(args.kind, reader.get<ActionKind>("kind"));
    KORVANE_ASSIGN(args.resource, reader.get<std::string>("resource"));
    KORVANE_ASSIGN(args.file_count, reader.get<std::uint32_t>("fileCount"));
    KORVANE_TRY(reader.done());
    return args;
}

// The default AllowOnce in the header is only the value before reading. A failed read of "choice"
// returns the failure, not args, so that default never reaches a handler.
Result<IdChoiceArgs> IdChoiceArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    IdChoiceArgs args;
    KORVANE_ASSIGN(args.id, reader.get<std::string>("id"));
    KORVANE_ASSIGN(args.choice, reader.get<Choice>("choice"));
    return args;
}

}  // namespace korvane::shell
