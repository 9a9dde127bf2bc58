// A call in an .inl file, included by a source of its own.
inline void from_inl(corvantis::mt5::Terminal& t, const corvantis::mt5::TradeRequest& r) { (void)t.order_send(r); }
