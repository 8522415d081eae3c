// update_endpoint FILE VERSION STATUS: a loopback update endpoint for a program under test. It offers VERSION
// (with an unchecked signature), answers the download with STATUS, writes its base address to FILE and serves
// until it is terminated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "update/update_server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_endpoint FILE VERSION STATUS\n");
    return 2;
  }
  qel::test::UpdateServer server;
  server.set_manifest(200, qel::test::manifest_json(argv[2], "e2e notes", server.payload_url(), "c2ln"));
  server.set_payload("", qel::test::UpdateServer::Length::announced, std::atoi(argv[3]));
  {
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << server.base() << "\n";
    std::rename(tmp.c_str(), argv[1]);
  }
  for (;;) pause();
}
