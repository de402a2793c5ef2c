// A small set of pipes and timers registered with the event loop, each
// recording its name in a trace when it runs.  Everything is unregistered
// and closed when the scene goes away.
#ifndef TESTS_UNIT_LOOP_SCENE_H
#define TESTS_UNIT_LOOP_SCENE_H

#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "vesklib/event-loop.h"

class loop_scene
{
public:
  // An idle pipe keeps a descriptor registered, so that waiting for a later
  // timer does not end the loop; a far watchdog timer bounds every wait.
  loop_scene ()
  {
    add_pipe ("idle", false, false);
    timer ("watchdog", 2000);
  }

  ~loop_scene ()
  {
    for (const auto &[name, fd] : registered_)
      delete_file_handler (fd);
    for (const auto &[name, id] : timers_)
      delete_timer (id);
    for (int fd : open_fds_)
      close (fd);
  }

  loop_scene (const loop_scene &) = delete;
  loop_scene &operator= (const loop_scene &) = delete;

  // A pipe holding one unread byte: its read end stays ready.
  void readable (const std::string &name, bool is_ui = false)
  {
    add_pipe (name, true, is_ui);
  }

  // A pipe whose write end is closed: its read end reports a hang-up.
  void hung_up (const std::string &name)
  {
    int fds[2] = { -1, -1 };
    pipe_or_fail (fds);
    close_now (fds[1]);
    watch (name, fds[0], false);
  }

  // The write end of a pipe without reader, watched for input: poll
  // reports an error condition on it.
  void broken (const std::string &name)
  {
    int fds[2] = { -1, -1 };
    pipe_or_fail (fds);
    close_now (fds[0]);
    watch (name, fds[1], false);
  }

  void timer (const std::string &name, int ms)
  {
    timers_[name] = create_timer (ms, on_timer, &label (name));
  }

  void cancel (const std::string &name)
  {
    delete_timer (timers_.at (name));
    timers_.erase (name);
  }

  void remove (const std::string &name)
  {
    delete_file_handler (registered_.at (name));
    registered_.erase (name);
  }

  // Registers the descriptor of OLD_NAME again under NEW_NAME.
  void rename (const std::string &old_name, const std::string &new_name)
  {
    int fd = registered_.at (old_name);
    registered_.erase (old_name);
    watch (new_name, fd, false);
  }

  std::vector<std::string> trace;

private:
  struct label_t
  {
    loop_scene *scene;
    std::string name;
  };

  static void on_fd (int error, void *data)
  {
    auto *l = static_cast<label_t *> (data);
    l->scene->trace.push_back (l->name + (error ? "!" : ""));
  }

  static void on_timer (void *data)
  {
    auto *l = static_cast<label_t *> (data);
    l->scene->trace.push_back (l->name);
  }

  label_t &label (const std::string &name)
  {
    labels_.push_back (label_t { this, name });
    return labels_.back ();
  }

  void pipe_or_fail (int fds[2])
  {
    if (pipe (fds) != 0)
      throw std::runtime_error ("pipe failed");
    open_fds_.push_back (fds[0]);
    open_fds_.push_back (fds[1]);
  }

  void close_now (int fd)
  {
    close (fd);
    std::erase (open_fds_, fd);
  }

  void add_pipe (const std::string &name, bool with_byte, bool is_ui)
  {
    int fds[2] = { -1, -1 };
    pipe_or_fail (fds);
    if (with_byte && write (fds[1], "x", 1) != 1)
      throw std::runtime_error ("write failed");
    watch (name, fds[0], is_ui);
  }

  void watch (const std::string &name, int fd, bool is_ui)
  {
    add_file_handler (fd, on_fd, &label (name), name, is_ui);
    registered_[name] = fd;
  }

  // Stable addresses: handlers keep pointers to their labels.
  std::list<label_t> labels_;
  std::map<std::string, int> registered_;
  std::map<std::string, int> timers_;
  std::vector<int> open_fds_;
};

#endif
