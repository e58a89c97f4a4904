// A device program for the process tests: "wait" runs until it is stopped; a number is its
// exit code.
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "wait") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return argc == 2 ? std::atoi(argv[1]) : 100 + argc;
}
