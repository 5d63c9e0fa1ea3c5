// Drives one Discovery from stdin so that a test peer in another network
// namespace can check what it advertises and what it resolves.
//   discovery_probe NAME PEER_ID OS PORT
// Commands, one a line: "advertise on|off", "lookup ID", "quit".
// Answers: "READY", "OK", "LOOKUP ID TEXT|-", "ERROR text".
#include <iostream>
#include <string>

#include "orbilune_base/log.hpp"
#include "orbilune_core/discovery.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: discovery_probe NAME PEER_ID OS PORT\n";
    return 2;
  }
  orbilune_log::init_from_env();
  const int port = std::stoi(argv[4]);
  auto d = orbilune_core::discovery::Discovery::start(argv[1], argv[2], argv[3], static_cast<uint16_t>(port));
  if (!d) {
    std::cout << "ERROR " << d.error() << std::endl;
    return 1;
  }
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "advertise on" || line == "advertise off") {
      (*d)->set_advertising(line == "advertise on");
      std::cout << ((*d)->advertising() == (line == "advertise on") ? "OK" : "ERROR advertising unchanged") << std::endl;
    } else if (line.rfind("lookup ", 0) == 0) {
      const std::string id = line.substr(7);
      const auto addr = (*d)->lookup(id);
      std::cout << "LOOKUP " << id << " " << addr.value_or("-") << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  (*d)->shutdown();
  std::cout << "BYE" << std::endl;
  return 0;
}
