/*
 * Serves a line protocol on standard input and output: each complete line goes to the answer
 * function and its result is written back as one line. Everything runs inside the activity loop,
 * until a read yields nothing.
 */
#include <KelTest/Peer.h>

#include <Kel/Activity.h>

#include <unistd.h>

#include <exception>

namespace KelTest {
namespace {

class KelInput : public Kel::FileDescriptor::Notifiee {
 public:
  KelInput(Kel::Ptr<Kel::FileDescriptor> const& fd, std::function<std::string(std::string const&)> const& answer)
      : Kel::FileDescriptor::Notifiee(fd), answer_(answer) {}
  void onReadableCount() override {
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {  // the test is gone
      Kel::activityManager()->stop();
      return;
    }
    // A read may end mid-line: "a\nb" answers "a" and keeps "b" until its newline arrives.
    pending_.append(buf, size_t(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      std::string reply;
      try {
        reply = answer_(line);
      } catch (std::exception const& e) {
        // An exception becomes the reply, so the other side still gets one line per request.
        reply = std::string("error ") + e.what();
      }
      peerSay(reply);
    }
  }

 private:
  // Held by reference: the caller's function must outlive this object, as it does in peerServe().
  std::function<std::string(std::string const&)> const& answer_;
  std::string pending_;
};

}  // namespace

void peerSay(std::string const& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

void peerServe(std::function<std::string(std::string const&)> const& answer) {
  Kel::Ptr<Kel::FileDescriptor> input = new Kel::FileDescriptor("stdin");
  input->nonBlockingIs(true);
  input->descriptorIs(0);
  Kel::Ptr<KelInput> kelInput = new KelInput(input, answer);
  Kel::activityManager()->run();
  kelInput->zombieIs(true);
  input->descriptorIs(-1);
}

}  // namespace KelTest
