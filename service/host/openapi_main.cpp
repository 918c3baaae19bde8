// raroredoziri-openapi FILE: writes the service's OpenAPI description (the
// one GET /openapi.json serves) to FILE, for the packages and the checks.
#include <cstdio>
#include <exception>
#include <fstream>

#include "OpenApi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: raroredoziri-openapi FILE\n", stderr);
    return 2;
  }
  try {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << rd::service::OpenApiDocument().dump(2) << '\n';
    out.close();
    if (!out) {
      std::fprintf(stderr, "raroredoziri-openapi: cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raroredoziri-openapi: %s\n", e.what());
    return 1;
  }
  return 0;
}
