#include "app/options.hpp"

#include <stdexcept>

namespace bwd {

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An option with a value takes the next argument, whatever it looks like.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw std::runtime_error("Missing argument.");
            return arguments[++i];
        };
        if (argument == "--root") {
            options.root = value();
        } else if (argument == "--parent") {
            // A value that is no number ends the program through main, which
            // reports the conversion's error in a sentence of its own.
            options.parent = std::stoul(value(), nullptr, 10);
        } else if (argument == "--ready") {
            options.ready = value();
        } else if (argument == "--quiet-start") {
            options.quietStart = true;
        } else if (argument == "--play") {
            options.mode = "play";
        } else if (argument == "--update") {
            options.mode = "update";
        } else if (argument == "--repair") {
            options.mode = "repair";
        } else if (argument == "--auto") {
            options.automatic = true;
        } else if (argument == "--launch") {
            options.launch = true;
        } else if (argument == "--handoff") {
            options.handoff = true;
        } else if (argument == "--rollback") {
            options.rollback = options.handoff = true;
        } else if (argument == "--rollback-helper") {
            options.rollback = true;
        } else {
            throw std::runtime_error("Unknown updater argument.");
        }
    }
    return options;
}

}  // namespace bwd
