// Started by the bring-to-front test: shows one window at the given place on the X
// display named by DISPLAY, as the launcher's does (SDL marks it with the process's
// id), until it is killed.
#include <SDL.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3 || SDL_Init(SDL_INIT_VIDEO) != 0) return 2;
    SDL_Window* window = SDL_CreateWindow("x_window", std::atoi(argv[1]), std::atoi(argv[2]), 200, 200, SDL_WINDOW_SHOWN);
    if (!window) return 3;
    for (SDL_Event event;;) {
        if (SDL_WaitEvent(&event) && event.type == SDL_QUIT) break;
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
