// Anchor for the platform library; implementations live in linux/.
