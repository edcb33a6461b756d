// tolvira-devserver: the local service stack as a program.
//   tolvira-devserver [--port N] [--data DIR] [--add-user EMAIL PASSWORD [--minutes N]]...
//                     [--add-user-password-file EMAIL FILE [--minutes N]]...
//                     [--speech-text TEXT]...
// Listens on 127.0.0.1 only, logs one line per request to standard output, and
// runs until interrupted.
//
// The speech service is a test double: it does not listen to the audio. It
// answers with scripted texts in turn (the --speech-text values, or a few fixed
// demo sentences), one for every two seconds of audio received, starting over
// after the last, so a local run shows captions whenever audio flows.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "devserver/service_stack.h"

namespace {

struct NewUser {
  std::string email;
  std::string password;
  double minutes = 60.0;
};

struct Arguments {
  std::uint16_t port = 8765;
  std::string data_dir = "devserver-data";
  std::vector<NewUser> users;
  std::vector<std::string> speech_texts;
};

// The scripted recogniser's texts when no --speech-text is given.
const std::vector<std::string> kDemoSpeechTexts = {
    "This caption comes from the local speech test double.",
    "It repeats a few fixed sentences while audio arrives.",
    "Start the real speech service to see real recognition.",
};

// Two seconds of 16 kHz 16-bit mono audio per scripted text.
constexpr std::uint64_t kDemoAudioBytesPerText = 2 * 16'000 * 2;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tolvira-devserver: " << problem << "\n"
            << "usage: tolvira-devserver [--port N] [--data DIR]"
               " [--add-user EMAIL PASSWORD [--minutes N]]..."
               " [--add-user-password-file EMAIL FILE [--minutes N]]... [--speech-text TEXT]...\n";
  std::exit(2);
}

std::string read_password_file(const std::string& path) {
  std::ifstream file(path);
  std::string password;
  if (!file || !std::getline(file, password) || password.empty()) {
    usage("cannot read a password from " + path);
  }
  return password;
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&](const char* name) -> const std::string& {
      if (i + 1 >= args.size()) usage(std::string(name) + " needs a value");
      return args[++i];
    };
    try {
      if (args[i] == "--port") {
        const int port = std::stoi(value("--port"));
        if (port < 0 || port > 65535) usage("--port must be between 0 and 65535");
        arguments.port = static_cast<std::uint16_t>(port);
      } else if (args[i] == "--data") {
        arguments.data_dir = value("--data");
      } else if (args[i] == "--add-user") {
        NewUser user;
        user.email = value("--add-user");
        user.password = value("--add-user");
        arguments.users.push_back(user);
      } else if (args[i] == "--add-user-password-file") {
        // Same as --add-user, with the password read from the first line of a
        // file, so it never shows in the process list.
        NewUser user;
        user.email = value("--add-user-password-file");
        user.password = read_password_file(value("--add-user-password-file"));
        arguments.users.push_back(user);
      } else if (args[i] == "--minutes") {
        if (arguments.users.empty()) usage("--minutes follows --add-user");
        arguments.users.back().minutes = std::stod(value("--minutes"));
      } else if (args[i] == "--speech-text") {
        arguments.speech_texts.push_back(value("--speech-text"));
      } else {
        usage("unknown argument " + args[i]);
      }
    } catch (const std::logic_error&) {
      usage("bad number for " + args[i - 1]);
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tolvira::SystemClock clock;
    tolvira::devserver::StackOptions options;
    options.port = arguments.port;
    options.data_dir = arguments.data_dir;
    options.remember_issued_tokens = false;
    options.log = [](const std::string& line) { std::cout << line << std::endl; };
    tolvira::devserver::ServiceStack stack(clock, options);
    for (const auto& user : arguments.users) {
      stack.accounts().add_user(user.email, user.password, user.minutes);
      std::cout << "account " << user.email << " has " << user.minutes << " more minutes"
                << std::endl;
    }
    std::vector<tolvira::devserver::ScriptedText> texts;
    for (const auto& text :
         arguments.speech_texts.empty() ? kDemoSpeechTexts : arguments.speech_texts) {
      texts.push_back({text, ""});
    }
    stack.speech().set_texts(std::move(texts));
    stack.speech().set_repeat_texts(true);
    stack.speech().set_audio_bytes_per_text(kDemoAudioBytesPerText);
    stack.start();
    std::cout << "speech service (scripted test double) at " << stack.speech_endpoint()
              << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << "stopping" << std::endl;
    stack.stop();
  } catch (const std::exception& failure) {
    std::cerr << "tolvira-devserver: " << failure.what() << std::endl;
    return 1;
  }
  return 0;
}
