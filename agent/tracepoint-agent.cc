// In-process agent: collection, helper thread and agent trace buffer.
