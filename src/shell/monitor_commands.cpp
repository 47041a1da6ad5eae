// The monitoring commands over the monitor's command functions.
#include "shell/monitor_commands.hpp"

#include <boost/asio/post.hpp>

#include "monitor/commands.hpp"

namespace korvane::shell {

Result<SaveMonitoringConfigArgs> SaveMonitoringConfigArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    SaveMonitoringConfigArgs args;
    KORVANE_ASSIGN(args.config, reader.get<monitor::MonitoringConfig>("config"));
    return args;
}

std::vector<Command> monitor_commands() {
    return {
        async_command<EnabledArgs>(
            "set_monitoring",
            [](CommandContext& c, EnabledArgs args, Respond respond) {
                // The handler returns at once and the work runs on the blocking pool; c is
                // captured by reference, so the CommandContext must outlive every posted task.
                boost::asio::post(c.runtime.blocking(), [&c, enabled = args.enabled, respond = std::move(respond)] {
                    // The answer starts as the task-failure sentence so that a throwing
                    // set_monitoring still gets an answer; respond is called exactly once on both
                    // paths.
                    Answer answer = fail(monitor::kMonitorTaskFailed);
                    try {
                        answer = detail::to_answer(monitor::set_monitoring(c.live.monitor, c.app.store, enabled));
                    } catch (...) {
                        // the pooled task broke down: answered with the sentence above
                    }
                    respond(std::move(answer));
                });
            }),
        main_command<SaveMonitoringConfigArgs>("save_monitoring_config",
                                               [](CommandContext& c, const SaveMonitoringConfigArgs& args) {
                                                   // Runs on the main thread and answers with the
                                                   // monitor's result directly.
                                                   return monitor::save_monitoring_config(c.live.monitor, c.app.store,
                                                                                          args.config);
                                               }),
    };
}

}  // namespace korvane::shell
