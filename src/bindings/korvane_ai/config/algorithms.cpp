// Keyword maps for the stable-baselines3 / sb3-contrib constructors.  Sizes are
// deliberately small (short rollouts, small replay buffers) so an agent builds
// and trains in seconds; applications override them through the configuration.
#include "config.hpp"

namespace korvane::config {

namespace {

py::dict ppo() {
    py::dict d;
    d["learning_rate"] = 3e-4;
    d["n_steps"] = 64;
    d["batch_size"] = 32;
    d["n_epochs"] = 4;
    d["gamma"] = 0.99;
    d["gae_lambda"] = 0.95;
    d["clip_range"] = 0.2;
    d["ent_coef"] = 0.0;
    d["vf_coef"] = 0.5;
    d["max_grad_norm"] = 0.5;
    return d;
}

py::dict a2c() {
    py::dict d;
    d["learning_rate"] = 7e-4;
    d["n_steps"] = 8;
    d["gamma"] = 0.99;
    d["gae_lambda"] = 1.0;
    d["ent_coef"] = 0.0;
    d["vf_coef"] = 0.5;
    d["max_grad_norm"] = 0.5;
    return d;
}

py::dict dqn_like(double lr) {
    py::dict d;
    d["learning_rate"] = lr;
    d["buffer_size"] = 10000;
    d["learning_starts"] = 100;
    d["batch_size"] = 32;
    d["gamma"] = 0.99;
    d["train_freq"] = 4;
    d["gradient_steps"] = 1;
    d["target_update_interval"] = 500;
    d["exploration_fraction"] = 0.1;
    d["exploration_initial_eps"] = 1.0;
    d["exploration_final_eps"] = 0.05;
    return d;
}

py::dict off_policy_continuous(double lr) {
    py::dict d;
    d["learning_rate"] = lr;
    d["buffer_size"] = 10000;
    d["learning_starts"] = 100;
    d["batch_size"] = 64;
    d["tau"] = 0.005;
    d["gamma"] = 0.99;
    d["train_freq"] = 1;
    d["gradient_steps"] = 1;
    return d;
}

py::dict sac() {
    py::dict d = off_policy_continuous(3e-4);
    d["ent_coef"] = "auto";
    return d;
}

py::dict td3() {
    py::dict d = off_policy_continuous(1e-3);
    d["policy_delay"] = 2;
    d["target_policy_noise"] = 0.2;
    d["target_noise_clip"] = 0.5;
    return d;
}

py::dict trpo() {
    py::dict d;
    d["learning_rate"] = 1e-3;
    d["n_steps"] = 128;
    d["batch_size"] = 64;
    d["gamma"] = 0.99;
    d["gae_lambda"] = 0.95;
    d["target_kl"] = 0.01;
    d["cg_max_steps"] = 10;
    d["n_critic_updates"] = 5;
    return d;
}

}  // namespace

py::list algorithm_names() {
    py::list names;
    for (const char *n : {"PPO", "A2C", "DQN", "SAC", "TD3", "TRPO", "QRDQN"}) names.append(n);
    return names;
}

py::object algorithm_defaults(const std::string &name) {
    py::dict d;
    if (name == "PPO") d = ppo();
    else if (name == "A2C") d = a2c();
    else if (name == "DQN") d = dqn_like(1e-3);
    else if (name == "QRDQN") d = dqn_like(5e-4);
    else if (name == "SAC") d = sac();
    else if (name == "TD3") d = td3();
    else if (name == "TRPO") d = trpo();
    else return py::none();
    // Quiet, CPU-only agents: the package's torch build is CPU, and SB3 warns
    // when an MLP policy is put on a GPU.
    d["verbose"] = 0;
    d["device"] = "cpu";
    return d;
}

}  // namespace korvane::config
