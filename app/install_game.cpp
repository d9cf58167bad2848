#include "app/install_game.hpp"

#include <stdexcept>

namespace bwd {

bool installGame(const std::filesystem::path&, UI&, bool) {
    throw std::runtime_error("Installing the game is not available in this build.");
}

}  // namespace bwd
