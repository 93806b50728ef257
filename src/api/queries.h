// Service operations on queries, query samples and metric series. Safe to call from
// any thread.
#pragma once

#include <vector>

#include "api/query_records.h"
#include "api/response.h"

namespace qm::api {

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}

  // POST /queries with the query.
  Outcome Create(const Query& query);
  // PUT /queries with the list.
  Outcome BulkCreate(const std::vector<Query>& queries);
  // POST /queries/samples with the list.
  Outcome AddSamples(const std::vector<QuerySample>& samples);
  // GET /queries/samples with the filter as parameters: query, host (comma-joined),
  // from and until always; nest=text when NestText; limit when above zero.
  OutcomeOf<std::vector<QuerySample>> ListSamples(const SampleFilter& f);

 private:
  Client& client_;
};

class MetricsService {
 public:
  explicit MetricsService(Client& client) : client_(client) {}

  // POST /metrics/series with the list.
  Outcome AddSeries(const std::vector<HostMetrics>& metrics);

 private:
  Client& client_;
};

}  // namespace qm::api
