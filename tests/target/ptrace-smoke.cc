// Smoke test of the guest kernel's debugging interfaces, run inside the VM:
// everything the server relies on must be there before any server test can
// mean anything.  A traced child stops itself; the parent single-steps it,
// reads its general and scalable-vector registers by note type, checks the
// hardware debug slots, and checks that the CPU features the AArch64 code
// needs (SVE, pointer authentication, memory tagging) are reported in the
// auxiliary vector.  Any failed check makes the exit status non-zero.
#include <asm/hwcap.h>
#include <asm/ptrace.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string &what)
{
  printf("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok)
    ++failures;
}

std::string hex(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct mapping
{
  uint64_t start, end;
  std::string perms;
};

std::vector<mapping> read_maps(pid_t pid)
{
  std::vector<mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    {
      mapping m{};
      char dash;
      std::istringstream ls(line);
      ls >> std::hex >> m.start >> dash >> m.end >> m.perms;
      maps.push_back(m);
    }
  return maps;
}

bool in_mapping(const std::vector<mapping> &maps, uint64_t addr, char perm, size_t index)
{
  for (const auto &m : maps)
    if (addr >= m.start && addr < m.end)
      return m.perms.size() > index && m.perms[index] == perm;
  return false;
}

// NT_PRSTATUS through PTRACE_GETREGSET; the kernel must fill exactly the
// structure's size, or our layout and the kernel's disagree.
bool get_gp_regs(pid_t pid, user_pt_regs &regs)
{
  iovec iov{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &iov) != 0)
    {
      check(false, std::string("PTRACE_GETREGSET NT_PRSTATUS: ") + strerror(errno));
      return false;
    }
  if (iov.iov_len != sizeof regs)
    {
      check(false, "NT_PRSTATUS size " + std::to_string(iov.iov_len) + " != "
                       + std::to_string(sizeof regs));
      return false;
    }
  return true;
}

bool wait_stop(pid_t pid, int want_sig, const char *what)
{
  int status = 0;
  pid_t w = waitpid(pid, &status, __WALL);
  bool ok = w == pid && WIFSTOPPED(status) && WSTOPSIG(status) == want_sig;
  if (!ok)
    check(false, std::string(what) + ": expected a stop with signal " + std::to_string(want_sig)
                     + ", wait status " + hex(unsigned(status)));
  return ok;
}

void check_hwcaps()
{
  struct cap
  {
    const char *name;
    unsigned long type;
    unsigned long bit;
  };
  const cap caps[] = {
    {"HWCAP_SVE", AT_HWCAP, HWCAP_SVE},
    {"HWCAP_PACA", AT_HWCAP, HWCAP_PACA},
    {"HWCAP_PACG", AT_HWCAP, HWCAP_PACG},
    {"HWCAP2_MTE", AT_HWCAP2, HWCAP2_MTE},
  };
  for (const auto &c : caps)
    check((getauxval(c.type) & c.bit) != 0, std::string(c.name) + " in the auxiliary vector");
}

void check_sve(pid_t pid)
{
  // Room for the largest vector length the architecture allows.
  std::vector<unsigned char> buf(SVE_PT_SIZE(SVE_VQ_MAX, SVE_PT_REGS_SVE));
  iovec iov{buf.data(), buf.size()};
  if (ptrace(PTRACE_GETREGSET, pid, NT_ARM_SVE, &iov) != 0)
    {
      check(false, std::string("PTRACE_GETREGSET NT_ARM_SVE: ") + strerror(errno));
      return;
    }
  user_sve_header h;
  memcpy(&h, buf.data(), sizeof h);
  unsigned vq = sve_vq_from_vl(h.vl);
  check(iov.iov_len >= sizeof h && h.size >= sizeof h && h.size <= iov.iov_len,
        "NT_ARM_SVE header size " + std::to_string(h.size) + " within the "
            + std::to_string(iov.iov_len) + " bytes returned");
  check(sve_vl_valid(h.vl) && h.vl <= h.max_vl,
        "SVE vector length " + std::to_string(h.vl) + " valid, max " + std::to_string(h.max_vl));
  // The child inherited our vector length.
  int own_vl = prctl(PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK;
  check(int(h.vl) == own_vl, "traced child's vector length equals ours (" + std::to_string(own_vl) + ")");
  unsigned kind = h.flags & SVE_PT_REGS_MASK;
  size_t expect = kind == SVE_PT_REGS_SVE ? SVE_PT_SIZE(vq, SVE_PT_REGS_SVE)
                                          : SVE_PT_SIZE(vq, SVE_PT_REGS_FPSIMD);
  check(h.size == expect, "NT_ARM_SVE payload " + std::to_string(h.size) + " bytes for "
                              + (kind == SVE_PT_REGS_SVE ? "SVE" : "FPSIMD") + " layout (expected "
                              + std::to_string(expect) + ")");
}

void check_hw_debug(pid_t pid)
{
  struct kind
  {
    const char *name;
    int note;
  };
  for (const kind &k : {kind{"breakpoint", NT_ARM_HW_BREAK}, kind{"watchpoint", NT_ARM_HW_WATCH}})
    {
      user_hwdebug_state st{};
      iovec iov{&st, sizeof st};
      if (ptrace(PTRACE_GETREGSET, pid, k.note, &iov) != 0)
        {
          check(false, std::string("PTRACE_GETREGSET hardware ") + k.name + ": " + strerror(errno));
          continue;
        }
      unsigned slots = st.dbg_info & 0xff;
      check(slots >= 1 && slots <= 16,
            std::string("hardware ") + k.name + " slots: " + std::to_string(slots));
    }
}

void trace_child()
{
  pid_t pid = fork();
  if (pid < 0)
    {
      check(false, std::string("fork: ") + strerror(errno));
      return;
    }
  if (pid == 0)
    {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(2);
      raise(SIGSTOP);
      volatile unsigned long n = 0;
      for (int i = 0; i < 1000; ++i)
        n = n + i;
      _exit(0);
    }
  if (!wait_stop(pid, SIGSTOP, "child's self-stop"))
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
  // The stop must be the child's own SIGSTOP, seen by its tracer: the
  // signal's record names the child as the sender.
  siginfo_t si{};
  bool have_siginfo = ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) == 0;
  check(have_siginfo && si.si_signo == SIGSTOP && si.si_pid == pid,
        "traced child " + std::to_string(pid) + " stopped itself (siginfo: "
            + (have_siginfo ? "signal " + std::to_string(si.si_signo) + " from pid "
                                  + std::to_string(si.si_pid)
                            : std::string("PTRACE_GETSIGINFO: ") + strerror(errno))
            + ")");

  user_pt_regs regs{};
  if (get_gp_regs(pid, regs))
    {
      auto maps = read_maps(pid);
      check(in_mapping(maps, regs.pc, 'x', 2), "pc " + hex(regs.pc) + " in an executable mapping");
      check(in_mapping(maps, regs.sp, 'w', 1), "sp " + hex(regs.sp) + " in a writable mapping");
    }

  const int steps = 8;
  int moved = 0;
  uint64_t pc = regs.pc;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i)
    {
      if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0)
        {
          check(false, std::string("PTRACE_SINGLESTEP: ") + strerror(errno));
          break;
        }
      if (!wait_stop(pid, SIGTRAP, "single-step"))
        break;
      user_pt_regs after{};
      if (!get_gp_regs(pid, after))
        break;
      if (after.pc != pc)
        ++moved;
      pc = after.pc;
    }
  auto t1 = std::chrono::steady_clock::now();
  check(moved == steps, std::to_string(moved) + " of " + std::to_string(steps)
                            + " single-steps moved the pc");
  printf("info: %.2f ms per single-step round trip\n",
         std::chrono::duration<double, std::milli>(t1 - t0).count() / steps);

  check_sve(pid);
  check_hw_debug(pid);

  kill(pid, SIGKILL);
  int status = 0;
  pid_t w = waitpid(pid, &status, 0);
  check(w == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "killed child reaped");
}

} // namespace

int main()
{
  // Never hang the test run: a lost child stop ends the test.
  alarm(120);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  check_hwcaps();
  trace_child();
  printf("%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
