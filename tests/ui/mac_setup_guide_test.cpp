/*
 * Checks the macOS setup guide against a real extension installer run on a manual executor. A
 * table test maps each installer state to the title, text, steps flag and button label the
 * presenter derives. The fixture builds a bundle on disk whose grant script records its own
 * arguments, so each click can be traced to its effect. Assigning the installer's state is seen by
 * the presenter, and by a bound view, right away, but asynchronous work only finishes once the
 * executor is drained with runUntilIdle or runUntil.
 */
#include "ui/main/mac_setup_guide_presenter.h"

#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "app/runtime/manual_executor.h"
#include "platform/sysext/system_extension_manager.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"
#include "ui/main/mac_setup_guide_view.h"
#include "ui/object_names.h"
#include "ui/style/animations.h"

namespace kavri {
namespace {

using Kind = SystemExtensionInstaller::State::Kind;
using State = SystemExtensionInstaller::State;

// The states with nothing for the person to do (idle, installing, installed) fall back to the
// approval title and text, with no steps and an empty button. A failure shows its message as
// given, even when that message is empty.
TEST(MacSetupGuideRuleTest, TextsStepsAndButtonByInstallerState) {
    const std::string approveTitle = "Остался один шаг";
    const std::string approveText = "Разрешите сетевой модуль «Каври Tunnel» — через него идёт защищённое соединение.";
    const struct {
        State state;
        MacSetupGuideViewState expected;
    } rows[] = {
        {{Kind::notInApplications},
         {"Установить Каври",
          "Каври запущен из образа. Одно нажатие — и он переедет в «Программы» и откроется уже оттуда.", false,
          "Переместить и запустить"}},
        {{Kind::needsApproval}, {approveTitle, approveText, true, "Разрешить"}},
        {{Kind::needsReboot}, {"Нужна перезагрузка", "Модуль включится после перезагрузки мака.", false, ""}},
        {State::failed("Нет доступа"), {"Не удалось включить модуль", "Нет доступа", false, "Повторить"}},
        {State::failed(""), {"Не удалось включить модуль", "", false, "Повторить"}},
        {{Kind::idle}, {approveTitle, approveText, false, ""}},
        {{Kind::installing}, {approveTitle, approveText, false, ""}},
        {{Kind::installed}, {approveTitle, approveText, false, ""}},
    };
    // The expected title goes into the failure message so that a mismatch names its row.
    for (const auto& row : rows) {
        EXPECT_EQ(MacSetupGuidePresenter::stateFor(row.state), row.expected) << row.expected.title;
    }
}

class MacSetupGuideTest : public ::testing::Test {
protected:
    MacSetupGuideTest() {
        // A minimal bundle layout; its Info.plist is the file later looked for in the applications
        // folder as proof that the copy happened.
        std::filesystem::create_directories(dir / "Kavri.app" / "Contents" / "MacOS");
        std::ofstream(dir / "Kavri.app" / "Contents" / "Info.plist") << "plist";
        std::filesystem::create_directories(dir / "Applications");
        // The grant: says what it was asked.
        const auto grant = dir / "Kavri.app" / "Contents" / "MacOS" / "kavri-engine-grant";
        // The script writes "$*" plus echo's newline to a file named asked beside itself, so
        // asked() returns exactly the arguments of the last run.
        std::ofstream(grant) << "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/asked\"\n";
        // Without the execute bits the installer could not run the script, and the approval would
        // fail instead of reaching its next state.
        std::filesystem::permissions(grant, std::filesystem::perms(0755));
        // The engine it installs, beside it.
        std::ofstream(dir / "Kavri.app" / "Contents" / "MacOS" / "sing-box") << "not run";
    }

    test::TempDir dir;
    ManualExecutor main;
    SystemExtensionManager manager{dir / "Kavri.app"};
    std::vector<std::filesystem::path> opened;
    int terminations = 0;
    // Opening a bundle is recorded in opened and each termination is counted, so the move can be
    // checked without starting or quitting anything. The final number reaches the grant as its
    // --user argument.
    SystemExtensionInstaller sysex{main,
                                   {dir / "Kavri.app",
                                    (dir / "Applications").string() + "/",
                                    &manager,
                                    AdministratorShell(std::vector<std::string>{}),  // with our own rights
                                    [this](const std::filesystem::path& bundle) { opened.push_back(bundle); },
                                    [this](std::chrono::milliseconds) { ++terminations; },
                                    "",
                                    65534}};
    MacSetupGuidePresenter presenter{sysex};

    // Reads back the grant's recorded arguments. The file exists only after the grant has run.
    std::string asked() const { return test::readFile(dir / "Kavri.app" / "Contents" / "MacOS" / "asked"); }
};

TEST_F(MacSetupGuideTest, EachButtonDoesWhatItsStateNeeds) {
    int changes = 0;
    // Every state change the presenter reports bumps this counter, checked as a lower bound at the
    // end.
    presenter.setOnChange([&] { ++changes; });

    // Moving copies the app into the applications folder and starts the copy.
    sysex.state = State{Kind::notInApplications};
    EXPECT_EQ(presenter.state().button, "Переместить и запустить");
    // The move runs on the executor, so nothing is on disk until it is drained.
    presenter.buttonClicked();
    main.runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(dir / "Applications" / "Kavri.app" / "Contents" / "Info.plist"));
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{dir / "Applications" / "Kavri.app"});
    // One termination follows the launch of the copy.
    EXPECT_EQ(terminations, 1);

    // The approval runs the bundle's grant for the person, then activates
    // again: from outside the applications folder the installer says so.
    sysex.state = State{Kind::needsApproval};
    EXPECT_TRUE(presenter.state().showsSteps);
    presenter.buttonClicked();
    // The click switches to installing at once, before the executor runs the grant.
    EXPECT_EQ(sysex.state->kind, Kind::installing);
    // runUntil returns false if the state never leaves installing, and the ASSERT then stops the
    // test.
    ASSERT_TRUE(main.runUntil([&] { return sysex.state->kind != Kind::installing; }));
    EXPECT_EQ(asked(), "install --user 65534\n");
    EXPECT_EQ(sysex.state->kind, Kind::notInApplications);

    // "Повторить" asks for the activation again: from outside the
    // applications folder the installer says so.
    sysex.state = State::failed("Нет доступа");
    EXPECT_EQ(presenter.state().button, "Повторить");
    presenter.buttonClicked();
    main.runUntilIdle();
    EXPECT_EQ(sysex.state->kind, Kind::notInApplications);
    EXPECT_EQ(presenter.state().title, "Установить Каври");
    // At least one change for each state set or reached above. The exact count depends on how many
    // intermediate states the installer passes through.
    EXPECT_GE(changes, 4);

    // No button in the reboot state, and nothing to do.
    sysex.state = State{Kind::needsReboot};
    // With an empty button label the click has nothing to do: the state stays the same even after
    // the executor is drained.
    presenter.buttonClicked();
    main.runUntilIdle();
    EXPECT_EQ(sysex.state->kind, Kind::needsReboot);
}

TEST_F(MacSetupGuideTest, TheViewShowsTheStepsAndTheButtonOnlyWhereTheStateHasThem) {
    test::qtApp();
    // Animations are a global switch: turning them off lets visibility and geometry settle at
    // once, and the last line turns them back on for later tests.
    Animations::setEnabled(false);
    MacSetupGuideView view;
    // A fixed size, so the later check that the retry button lies inside the view's rect is
    // meaningful.
    view.resize(361, 656);
    view.bind(presenter);
    view.show();
    // The button is looked up anew each time, because in the reboot state findChild must come back
    // empty.
    const auto button = [&] { return view.findChild<QAbstractButton*>(ObjectName::setupGuideButton); };

    sysex.state = State{Kind::needsApproval};
    EXPECT_TRUE(view.viewState().showsSteps);
    ASSERT_TRUE(button());
    EXPECT_EQ(button()->text(), "Разрешить");
    // A real mouse click through Qt's event delivery, so the view's wiring to the presenter is
    // tested, not only the presenter itself.
    QTest::mouseClick(button(), Qt::LeftButton, {}, button()->rect().center());
    EXPECT_EQ(sysex.state->kind, Kind::installing) << "the approval runs";
    ASSERT_TRUE(main.runUntil([&] { return sysex.state->kind != Kind::installing; }));
    EXPECT_EQ(asked(), "install --user 65534\n");

    sysex.state = State{Kind::needsReboot};
    EXPECT_FALSE(view.viewState().showsSteps);
    EXPECT_FALSE(button());

    sysex.state = State::failed("");
    ASSERT_TRUE(button());
    EXPECT_EQ(button()->text(), "Повторить");
    // The button's geometry must fit inside the view at the size set above.
    EXPECT_TRUE(view.rect().contains(button()->geometry()));
    Animations::setEnabled(true);
}

}  // namespace
}  // namespace kavri
