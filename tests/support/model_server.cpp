#include "tests/support/model_server.h"

namespace orvella::testing {

ModelServer::ModelServer(Setup setup) : process_(options(setup, tmp_)) {}

ServerOptions ModelServer::options(const Setup& setup, const ScratchDir& tmp) {
  ServerOptions o;
  o.args = {"--host", "127.0.0.1", "-d", setup.model_dir.string()};
  if (setup.with_ffmpeg) o.args.insert(o.args.end(), {"--ffmpeg", SYSTEM_FFMPEG});
  o.args.insert(o.args.end(), setup.extra_args.begin(), setup.extra_args.end());
  o.env = setup.env;
  o.env.emplace_back("TMPDIR", tmp.path().string());
  return o;
}

std::vector<std::string> ModelServer::leftovers() const { return tmp_.entries(); }

HttpReply ModelServer::post(std::string_view target, const std::vector<FormPart>& parts) {
  auto form = multipart_body(parts);
  return HttpClient(process_.port()).post(target, form.body, form.content_type());
}

}  // namespace orvella::testing
