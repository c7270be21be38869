// The main of every benchmark program: Google Benchmark's run as usual, then the
// comparisons of compare.h, each the peer's time per iteration divided by ours.
#include "compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct declared {
	const char *what, *peer, *ours;
};

std::vector<declared> &comparisons()
{
	static std::vector<declared> list;
	return list;
}

// What one case measured. A case that asked for wall-clock time (one that waits on
// a network peer) is judged by it; any other by its CPU time, as Google Benchmark
// itself shows them.
struct measured {
	// Per iteration, one entry per repetition.
	std::vector<double> real_seconds, cpu_seconds;
	bool real_time = false;
	std::string error;
};

// Passes every run on to the display reporter chosen by --benchmark_format and
// keeps the times.
class recording_reporter : public benchmark::BenchmarkReporter {
public:
	explicit recording_reporter(benchmark::BenchmarkReporter *display) : display_(display) {}

	bool ReportContext(const Context &context) override { return display_->ReportContext(context); }

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			if (run.run_type != Run::RT_Iteration)
				continue;
			std::string name = run.run_name.function_name;
			if (!run.run_name.args.empty())
				name += "/" + run.run_name.args;
			measured &m = cases_[name];
			if (run.error_occurred) {
				m.error = run.error_message;
				continue;
			}
			if (run.iterations <= 0)
				continue;
			m.real_time = !run.run_name.time_type.empty();
			double n = static_cast<double>(run.iterations);
			m.real_seconds.push_back(run.real_accumulated_time / n);
			m.cpu_seconds.push_back(run.cpu_accumulated_time / n);
		}
		display_->ReportRuns(runs);
	}

	void Finalize() override { display_->Finalize(); }

	const measured *find(const std::string &name) const
	{
		auto it = cases_.find(name);
		return it == cases_.end() ? nullptr : &it->second;
	}

private:
	benchmark::BenchmarkReporter *display_;
	std::map<std::string, measured> cases_;
};

// The median over repetitions, so that --benchmark_repetitions gives steadier ratios.
double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string duration_text(double seconds)
{
	static const struct {
		double scale;
		const char *unit;
	} units[] = {{1, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}};
	for (const auto &u : units)
		if (seconds >= u.scale || u.scale == 1e-9) {
			char text[32];
			std::snprintf(text, sizeof text, "%.3g %s", seconds / u.scale, u.unit);
			return text;
		}
	return {};
}

void print_ratios(const recording_reporter &rec)
{
	bool header = false;
	for (const declared &c : comparisons()) {
		const measured *peer = rec.find(c.peer), *ours = rec.find(c.ours);
		if (!peer || !ours)
			continue; // filtered out, or not built with this peer
		if (!header) {
			std::printf("\nRatios, peer time / our time (above 1: ours is faster):\n");
			header = true;
		}
		if (!peer->error.empty() || !ours->error.empty() || peer->real_seconds.empty() ||
			ours->real_seconds.empty()) {
			const measured *failed = !peer->error.empty() || peer->real_seconds.empty() ? peer : ours;
			std::printf("   n/a  %s: %s failed: %s\n", c.what, failed == peer ? c.peer : c.ours,
				failed->error.c_str());
			continue;
		}
		// Both sides by the same clock: wall-clock when either case asked for it.
		bool real = peer->real_time || ours->real_time;
		double p = median(real ? peer->real_seconds : peer->cpu_seconds);
		double o = median(real ? ours->real_seconds : ours->cpu_seconds);
		std::printf("%6.2f  %s  (%s %s / %s %s, %s time)\n", p / o, c.what, c.peer, duration_text(p).c_str(),
			c.ours, duration_text(o).c_str(), real ? "wall-clock" : "CPU");
	}
	std::fflush(stdout);
}

} // namespace

namespace vorn::bench {

comparison::comparison(const char *what, const char *peer_case, const char *our_case)
{
	comparisons().push_back({what, peer_case, our_case});
}

} // namespace vorn::bench

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Owned by the benchmark library.
	recording_reporter rec(benchmark::CreateDefaultDisplayReporter());
	benchmark::RunSpecifiedBenchmarks(&rec);
	print_ratios(rec);
	benchmark::Shutdown();
	return 0;
}
