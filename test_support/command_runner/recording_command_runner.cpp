/*
 * Keeps an ordered log of the commands it is given and answers from a script, so that no process
 * starts. Each Run function builds a CommandCall and hands it to answer() or answer_output(),
 * which log it and choose the status. One mutex guards the log and the scripts, and it is released
 * before a responder is called.
 */
#include "test_support/command_runner/recording_command_runner.h"

namespace zpkg_test {

CommandCall RecordingCommandRunner::program(const std::vector<std::string>& argv) {
    CommandCall call{false, "", argv};
    // The join does not quote: {"a b"} and {"a", "b"} both give "a b", and only argv tells them
    // apart.
    for (size_t i = 0; i < argv.size(); ++i) call.text += (i ? " " : "") + argv[i];
    return call;
}

void RecordingCommandRunner::respond(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

void RecordingCommandRunner::respond_output(OutputResponder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_responder_ = std::move(responder);
}

void RecordingCommandRunner::respond_to(const std::string& text, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_.emplace_back(text, status);
}

std::vector<CommandCall> RecordingCommandRunner::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingCommandRunner::texts() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.text);
    return out;
}

int RecordingCommandRunner::answer(const CommandCall& call) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        // Fixed answers go before the responder, and the first one registered for a text wins.
        for (const auto& [text, status] : fixed_)
            if (text == call.text) return status;
        // Copied so that it runs without the lock; a responder that asks for calls() would
        // otherwise deadlock.
        responder = responder_;
    }
    return responder ? responder(call) : 0;
}

int RecordingCommandRunner::RunShell(const std::string& commandLine) { return answer(shell(commandLine)); }

int RecordingCommandRunner::RunProgram(const std::vector<std::string>& argv) { return answer(program(argv)); }

int RecordingCommandRunner::RunShellOutput(const std::string& commandLine, std::string& output) {
    return answer_output(shell(commandLine), output);
}

int RecordingCommandRunner::RunProgramOutput(const std::vector<std::string>& argv, std::string& output) {
    return answer_output(program(argv), output);
}

int RecordingCommandRunner::answer_output(const CommandCall& call, std::string& output) {
    output.clear();
    OutputResponder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        responder = output_responder_;
    }
    // answer() logs the call itself, so logging it before this point would record it twice.
    if (!responder) return answer(call);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    return responder(call, output);
}

}  // namespace zpkg_test
