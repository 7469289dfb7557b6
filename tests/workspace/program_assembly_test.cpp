// The program as assembled owns every operation its parts need and handles every page
// action, and an unowned operation stops the launch by name with a status of its own.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native/bridge/app_host.h"
#include "native/shell/app_delegate.h"
#include "native/shell/quorvel_main.h"
#include "tests/support/log_capture.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

struct Unheard {
  static constexpr std::string_view name = "unheard";
};

class NeedsTheUnheard final : public AppSubsystem {
 public:
  void attach(AppHost& host, AppLifecycle&, PageActions&) override {
    host.operations().need<Unheard, op::HideWorkspace>("probe");
  }
};

TEST(ProgramAssembly, EveryNeededOperationHasAnOwnerAndEveryActionAHandler) {
  QuorvelAssembly assembly;  // outlives the rig's delegate
  test::WorkspaceRig rig(true, false);
  EXPECT_NO_THROW(assembly.attach(*rig.delegate));
  EXPECT_TRUE(rig.delegate->operations().unowned().empty());
  EXPECT_TRUE(rig.delegate->pageActions().unhandled().empty());
  // Once checked, the table takes no more needs: a late one would escape the check.
  EXPECT_THROW(rig.delegate->operations().need<op::HideWorkspace>("late"), std::logic_error);
}

TEST(ProgramAssembly, AnUnownedNeedStopsTheAssemblyByName) {
  QuorvelAssembly assembly;
  test::WorkspaceRig rig(true, false);
  rig.delegate->attach(std::make_unique<NeedsTheUnheard>());
  try {
    assembly.attach(*rig.delegate);
    ADD_FAILURE() << "the assembly passed with an unowned need";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "operations nobody offers: unheard (needed by probe)");
    test::LogCapture log;
    EXPECT_EQ(sayWiringMistake(e), kWiringMistakeStatus);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Quorvel cannot run: its parts are wired wrongly: operations nobody "
                                       "offers: unheard (needed by probe)."});
  }
}

}  // namespace
}  // namespace qv
