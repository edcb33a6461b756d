// What the pages of the settings window share with the frame: short-lived
// worker threads for service calls, and the door back to the UI thread.
//
// The frame owns the one PageContext for the whole run; pages come and go with
// each opening of the window. A worker never touches a widget and never holds
// a page: it posts its change for a page type, and the change runs on the UI
// thread with that page of the window shown then (the window may have been
// closed and opened again in between), or is dropped when no window is shown.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "qtsupport/ui_task_queue.h"
#include "settings/settings_page.h"

namespace tolvira {

class PageContext {
 public:
  // Posted changes run on `owner`'s thread, the UI thread.
  explicit PageContext(QObject* owner) : tasks_(owner) {}
  // Waits for the workers still running.
  ~PageContext() = default;

  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  // Runs `body` on a new short-lived worker thread; a failure it does not
  // handle is logged at ERROR under `name`. UI thread.
  void start_worker(const char* name, std::function<void()> body);

  // Safe from any thread. `change` runs on the UI thread with the page of type
  // `Page` of the window shown then; it is dropped when no such page is shown.
  template <class Page>
  void post_to(std::function<void(Page&)> change) {
    tasks_.post([this, change = std::move(change)] {
      if (Page* page = shown<Page>()) change(*page);
    });
  }
  // The same, but on the UI thread `change` runs at once.
  template <class Page>
  void apply_to(std::function<void(Page&)> change) {
    if (QThread::currentThread() != tasks_.thread()) {
      post_to<Page>(std::move(change));
    } else if (Page* page = shown<Page>()) {
      change(*page);
    }
  }
  // The page of type `Page` of the window shown now, or null. UI thread.
  template <class Page>
  Page* shown() const {
    for (const QPointer<SettingsPage>& page : shown_pages_) {
      if (auto* typed = dynamic_cast<Page*>(page.data())) return typed;
    }
    return nullptr;
  }

  // The pages of the window now shown; none after the window closed. UI thread.
  void set_shown_pages(std::vector<QPointer<SettingsPage>> pages) {
    shown_pages_ = std::move(pages);
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  UiTaskQueue tasks_;
  std::vector<QPointer<SettingsPage>> shown_pages_;
  // Last: destroyed (joined) first, while the queue the workers post to exists.
  std::vector<Worker> workers_;
};

}  // namespace tolvira
