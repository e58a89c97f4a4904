// upman-device view: serves the page of the simulated console (view_server.cpp) until Ctrl-C or
// kill -TERM, and with `boot --view` switches the device on beside it.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "sim/device_command.h"
#include "sim/view_server.h"

namespace upman::sim {

int View(const ViewOptions& options) {
    // Stop signals are taken by one thread of their own; every thread started from here on
    // (the server's among them) keeps them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A page that goes away mid-answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);

    {
        // The server switches off a device it switched on as it goes.
        ViewServer server(options, NewViewToken());
        server.Bind();
        // The address is the first line, so that a script can read it.
        std::cout << server.Address() << std::endl;
        if (const auto warning = BindWarning(options.bind, server.Port())) {
            std::cerr << *warning << std::endl;
        }
        if (options.bootNow) std::cout << "[view] " << server.SwitchOn() << std::endl;

        std::atomic<bool> served{false};
        std::thread stopper([&] {
            // Looks for a stop signal until the server has ended for another reason (a failing
            // listen), so that the thread never outlives it.
            while (!served) {
                timespec tick{0, 100'000'000};
                if (::sigtimedwait(&stops, nullptr, &tick) > 0) break;
            }
            // A signal that comes before the server listens: stop it again until it has ended.
            while (!served) {
                server.Stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        server.Run();
        served = true;
        stopper.join();
    }
    std::cout << "[view] stopped" << std::endl;
    return 0;
}

}  // namespace upman::sim
